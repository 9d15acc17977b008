// SPDX-License-Identifier: GPL-3.0-or-later
// The dashboard under load, from outside: a first full draw of the page's plot in headless
// Chromium, and many clients polling /api/latest at once.
// Usage: node bench/dashboard_clients.js URL [CLIENTS] [SECONDS]
'use strict';
const path = require('path');
const puppeteer = require(path.join(__dirname, '../browser/node_modules/puppeteer-core'));

const url = process.argv[2];
const clients = Number(process.argv[3] || 50);
const seconds = Number(process.argv[4] || 5);

async function draw() {
    // Five channels of 20,000 points each: 100,000 points in the first full draw.
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        args: ['--no-sandbox', '--headless=new']
    });
    const times = [];
    try {
        for (let r = 0; r < 4; r++) {
            const page = await browser.newPage();
            await page.setViewport({width: 5000, height: 1200});
            await page.goto(url);
            await page.waitForSelector('body[data-ready="yes"]', {timeout: 120000});
            const ms = await page.evaluate(async () => {
                const select = document.getElementById('channels');
                const names =
                    ['battery_voltage', 'power_current', 'PCU_BAT_V', 'TMP_BAT', 'ENG_CHRG_I'];
                for (const o of select.options) o.selected = names.includes(o.value);
                document.getElementById('from').value = document.getElementById('to').value = '';
                const before = Number(document.body.dataset.draws);
                const t0 = performance.now();
                const fetched = performance.getEntriesByType('resource').length;
                document.querySelector('#span button[type=submit]').click();
                while (Number(document.body.dataset.draws) === before)
                    await new Promise(r => setTimeout(r, 5));
                await new Promise(r => requestAnimationFrame(r));
                const total = performance.now() - t0;
                // The answers' own share: the last series to arrive.
                const answers = performance.getEntriesByType('resource').slice(fetched);
                const fetching = Math.max(...answers.map(e => e.responseEnd)) - t0;
                return [
                    total,
                    window.dashboardPlot.data.slice(1).reduce(
                        (n, s) => n + s.filter(v => v != null).length, 0),
                    fetching
                ];
            });
            times.push(ms);
            await page.close();
        }
    } finally {
        await browser.close();
    }
    // The first draw reads every number of its series; the server keeps their hours for the
    // next ones.
    const first = times[0];
    const later = times.slice(1).sort((a, b) => a[0] - b[0]);
    const median = later[Math.floor(later.length / 2)];
    console.log(`dashboard: first full draw of ${first[1]} points ${
        (first[0] / 1000).toFixed(3)} s on a fresh server (answers ${
        (first[2] / 1000).toFixed(3)} s), then ${(median[0] / 1000).toFixed(3)} s (answers ${
        (median[2] / 1000).toFixed(3)} s; median of ${later.length})`);
}

async function poll() {
    let answers = 0, failed = 0;
    const until = Date.now() + seconds * 1000;
    const client = async () => {
        while (Date.now() < until) {
            try {
                const r = await fetch(url + 'api/latest');
                await r.text();
                r.ok ? answers++ : failed++;
            } catch (e) {
                failed++;
            }
        }
    };
    await Promise.all(Array.from({length: clients}, client));
    console.log(`dashboard: ${clients} clients polling /api/latest: ${
        (answers / seconds).toFixed(0)} answers/s, ${failed} failed`);
}

(async () => {
    await draw();
    await poll();
})().catch(e => {
    console.error(e);
    process.exit(1);
});
