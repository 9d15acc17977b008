// SPDX-License-Identifier: GPL-3.0-or-later
// The dashboard in headless Chromium against a running `novarik-cli serve`: the page loads
// without a console error, its lamps are the latest beacon's status bits, the battery voltage
// is drawn one segment per pass, a zoom narrows the span, and a pass imported while the page
// is open shows within two seconds. Screenshots go to the artifacts folder.
// Usage: node dashboard.test.js   (NOVARIK_CLI, NOVARIK_SAMPLE_PASS, NOVARIK_ARTIFACTS set)
'use strict';
const assert = require('assert/strict');
const {spawn, execFileSync} = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const puppeteer = require(path.join(__dirname, '../../browser/node_modules/puppeteer-core'));

const cli = process.env.NOVARIK_CLI;
const samplePass = process.env.NOVARIK_SAMPLE_PASS;
const artifacts = process.env.NOVARIK_ARTIFACTS || os.tmpdir();
fs.mkdirSync(artifacts, {recursive: true});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'novarik-browser-'));
const archive = path.join(dir, 'archive.sqlite');

function run(...args) { return execFileSync(args[0], args.slice(1), {cwd: dir}).toString(); }
function importPass(station, seed, firstPass, passes) {
    const log = path.join(dir, `${station}-${seed}.kss`);
    run(samplePass, '--seed', String(seed), '--first-pass', String(firstPass), '--passes',
        String(passes), log);
    run(cli, 'import', '--archive', archive, '--station', station, log);
}

// The time axis as drawn: ISO 8601 UTC tick texts, none overlapping the next.
async function checkTimeAxis(page, what) {
    const axis = await page.evaluate(() => {
        const u = window.dashboardPlot, a = u.axes[0];
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = a.font ? a.font[0] : '12px system-ui';
        return {
            texts: a._values,
            at: a._splits.map(v => u.valToPos(v, 'x')),
            widths: a._values.map(t => Math.max(...String(t).split('\n').map(l => ctx.measureText(l).width)))
        };
    });
    assert.ok(axis.texts.length >= 2, what + ': ' + JSON.stringify(axis));
    for (const t of axis.texts)
        assert.match(String(t), /^(\d\d:\d\d(:\d\d)?(\n\d{4}-\d\d-\d\d)?|\d{4}-\d\d-\d\d)$/,
                     what + ': ' + JSON.stringify(axis.texts));
    for (let i = 1; i < axis.at.length; i++)
        assert.ok(axis.at[i] - axis.at[i - 1] > (axis.widths[i] + axis.widths[i - 1]) / 2 + 2,
                  what + ': ticks overlap: ' + JSON.stringify(axis));
}

async function main() {
    importPass('DL0ABC', 1, 1, 3);
    importPass('OK1XYZ', 2, 1, 3);
    // Limits of the test's own: the battery (12.7 V) beyond its yellow limit, the Hard Reset
    // lamp (its bit set) yellow, every other lamp without a rule.
    const limits = path.join(dir, 'limits.txt');
    fs.writeFileSync(limits, 'battery_voltage 12.0 12.5 - -\nstatus1.12 yellow_when 1\n');
    const server = spawn(
        cli, ['serve', '--archive', archive, '--listen', '127.0.0.1:0', '--limits', limits],
        {cwd: dir, stdio: ['ignore', 'pipe', 'inherit']});
    const url = await new Promise((resolve, reject) => {
        let out = '';
        server.stdout.on('data', d => {
            out += d;
            const m = out.match(/at (http:\/\/127\.0\.0\.1:\d+\/)/);
            if (m) resolve(m[1]);
        });
        server.on('exit', code => reject(new Error('serve ended: ' + code)));
    });
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        args: ['--no-sandbox', '--headless=new']
    });
    const problems = [];
    try {
        const page = await browser.newPage();
        page.on('console', m => {
            if (m.type() === 'error') problems.push(m.text());
        });
        page.on('pageerror', e => problems.push(e.message));
        await page.setViewport({width: 1280, height: 1000});
        await page.goto(url);
        await page.waitForSelector('body[data-ready="yes"]', {timeout: 10000});
        await page.screenshot({path: path.join(artifacts, 'dashboard.png'), fullPage: true});

        await checkTimeAxis(page, 'the latest passes');
        // The battery's limits drawn as lines, its values beyond them as points.
        const drawn = await page.evaluate(
            () => [window.dashboardLimits.limitLines, window.dashboardLimits.beyond]);
        assert.deepEqual(
            drawn[0],
            [{series: 1, value: 12, level: 'yellow', name: 'battery_voltage', kind: 'yellow_low'},
             {series: 1, value: 12.5, level: 'yellow', name: 'battery_voltage', kind: 'yellow_high'}]);
        assert.ok(drawn[1] > 10, 'points beyond 12.5 V marked: ' + drawn[1]);
        // The lamps: the latest beacon's status bits, red where the window shows red.
        const latest = await (await fetch(url + 'api/latest')).json();
        const word = {
            1: latest.fields.find(f => f.name === 'status1').value,
            2: latest.fields.find(f => f.name === 'status2').value
        };
        const lamps = await page.$$eval('.lamp', ls => ls.map(l => ({
                                                                  word: Number(l.dataset.word),
                                                                  bit: Number(l.dataset.bit),
                                                                  set: l.dataset.set === 'true',
                                                                  red: l.classList.contains('red'),
                                                                  amber: l.classList.contains('amber')
                                                              })));
        assert.equal(lamps.length, 18);
        for (const l of lamps)
            assert.equal(l.set, ((word[l.word] >> l.bit) & 1) === 1, JSON.stringify(l));
        // A lamp a rule judges takes its level; the others keep the window's colours.
        assert.deepEqual(lamps.map(l => l.amber), lamps.map(l => l.word === 1 && l.bit === 12));
        assert.deepEqual(lamps.map(l => l.red), latest.lamps.map(l => l.level === null && l.colour === 'red'));
        // The battery beyond its yellow limit is yellow; status words read as the window's.
        const cells = await page.$$eval('#fields tr', rs => rs.map(r => [r.cells[0].textContent,
                                                                      r.cells[1].textContent,
                                                                      r.cells[1].className]));
        const volts = cells.find(c => c[0] === 'VBatt (Volts)');
        assert.equal(volts[2], 'yellow', JSON.stringify(volts));
        const status1 = cells.find(c => c[0] === 'Statusflags [1]');
        assert.match(status1[1], /^[01]{4}\.[01]{4} [01]{4}\.[01]{4}  \([0-9A-F]{2} [0-9A-F]{2}h\)$/);

        // Every channel and field offered once, the battery's first.
        const offered = await page.$$eval('#channels option', os => os.map(o => o.value));
        assert.equal(new Set(offered).size, offered.length, JSON.stringify(offered));
        assert.deepEqual(offered.slice(0, 2), ['battery_voltage', 'power_current']);

        // The battery voltage: one drawn segment (a run of points without a gap) per pass.
        const segments = await page.evaluate(() => {
            const ys = window.dashboardPlot.data[1];
            let runs = 0, inRun = false;
            for (const y of ys) {
                if (y !== null && !inRun) runs++;
                inRun = y !== null;
            }
            return runs;
        });
        assert.equal(segments, 3, 'three passes, three segments');

        // A zoom (a drag over the plot) narrows the span to what was chosen.
        const before =
            await page.evaluate(() => [dashboardPlot.scales.x.min, dashboardPlot.scales.x.max]);
        await page.evaluate(() => {
            const u = window.dashboardPlot;
            u.setSelect({
                left: u.bbox.width / devicePixelRatio * 0.1,
                width: u.bbox.width / devicePixelRatio * 0.2,
                top: 0,
                height: u.bbox.height / devicePixelRatio
            });
        });
        await page.waitForFunction(
            old => dashboardPlot.scales.x.min !== null &&
                dashboardPlot.scales.x.max - dashboardPlot.scales.x.min < (old[1] - old[0]) * 0.5,
            {timeout: 15000}, before);
        const after =
            await page.evaluate(() => [dashboardPlot.scales.x.min, dashboardPlot.scales.x.max]);
        assert.ok(after[0] >= before[0] && after[1] <= before[1], JSON.stringify({before, after}));
        await checkTimeAxis(page, 'zoomed');
        await page.screenshot({path: path.join(artifacts, 'dashboard-zoomed.png'), fullPage: true});

        // A pass imported while the page is open shows within two seconds.
        const heard = await page.$eval('#heard', h => h.dataset.time);
        importPass('DL0ABC', 7, 30, 1);
        const imported = Date.now();
        await page.waitForFunction(
            t => document.getElementById('heard').dataset.time !== t, {timeout: 2000, polling: 50},
            heard);
        console.log(`a new pass showed ${Date.now() - imported} ms after its import`);
        await page.screenshot({path: path.join(artifacts, 'dashboard-live.png'), fullPage: true});

        assert.deepEqual(problems, [], 'no console error');

        // Two channels of other times over the whole span: each drawn one segment per pass,
        // and the CSV holds both under one header.
        await page.select('#channels', 'battery_voltage', 'PCU_BAT_V');
        await page.$eval('#from', f => { f.value = ''; });
        await page.$eval('#to', f => { f.value = ''; });
        await page.click('#span button[type="submit"]');
        await page.waitForFunction(() => window.dashboardPlot.data.length === 3, {timeout: 15000});
        const runs = await page.evaluate(() => [1, 2].map(s => {
            let count = 0, inRun = false, seen = false;
            for (const y of window.dashboardPlot.data[s]) {
                if (y === undefined) continue;  // another series' time
                if (y !== null && !inRun) count++;
                inRun = y !== null;
            }
            return count;
        }));
        assert.deepEqual(runs, [4, 4], 'four passes, four segments each');
        await checkTimeAxis(page, 'whole span');
        // The legend and the value axes name each series with its unit.
        const named = await page.evaluate(
            () => [window.dashboardPlot.series.map(s => s.label), window.dashboardPlot.axes.map(a => a.label)]);
        assert.deepEqual(named[0], ['UTC', 'battery_voltage (V)', 'PCU_BAT_V (V)']);
        assert.deepEqual(named[1], ['UTC', 'battery_voltage (V)', 'PCU_BAT_V (V)']);
        // The whole span's alarms are the latest passes', without a complaint.
        assert.equal(
            await page.$eval('#message', m => m.textContent), '', 'no message over the whole span');
        // Counted as the command line counts alarms (by the highest level), not as values.
        const listed = await (await fetch(url + 'api/alarms')).json();
        const reds = listed.filter(a => a.highest_level === 'red').length;
        assert.equal(await page.$eval('#alarm-count', c => c.textContent),
                     reds + ' red, ' + (listed.length - reds) + ' yellow alarms');
        assert.deepEqual(await page.$$eval('#passes th', hs => hs.slice(5).map(h => h.textContent)),
                         ['Red values', 'Yellow values']);
        await page.screenshot({path: path.join(artifacts, 'dashboard-two-channels.png'), fullPage: true});
        const csv = await page.evaluate(() => window.dashboardCsv());
        const csvLines = csv.trim().split('\n');
        assert.equal(csvLines.filter(l => l.startsWith('time,')).length, 1);
        assert.ok(csvLines.some(l => l.includes(',battery_voltage,')));
        assert.ok(csvLines.some(l => l.includes(',PCU_BAT_V,')));
        // Choosing a pass plots that pass: its one segment fills the span.
        const chosen = await page.$$eval('#passes tbody tr', rs => [rs[2].cells[1].textContent,
                                                                   rs[2].cells[2].textContent]);
        const drawsBefore = await page.evaluate(() => document.body.dataset.draws);
        await page.click('#passes tbody tr:nth-child(3)');
        await page.waitForFunction(
            d => document.body.dataset.draws !== d, {timeout: 15000}, drawsBefore);
        const shownSpan = await page.evaluate(() => [dashboardPlot.scales.x.min, dashboardPlot.scales.x.max]);
        assert.ok(shownSpan[0] <= Date.parse(chosen[0]) / 1000 && shownSpan[1] >= Date.parse(chosen[1]) / 1000 &&
                      shownSpan[1] - shownSpan[0] < Date.parse(chosen[1]) / 1000 - Date.parse(chosen[0]) / 1000 + 120,
                  JSON.stringify({chosen, shownSpan}));
        // A From the server cannot read is said on the page; one it can read plots again. (The
        // browser logs the refused request itself; nothing else may go wrong.)
        const typeFrom = async text => {
            await page.$eval('#from', (f, t) => {
                f.value = t;
            }, text);
            await page.click('#span button[type="submit"]');
        };
        await typeFrom('14.03.2026');
        await page.waitForFunction(
            () => document.getElementById('message').textContent.includes('is not a time'),
            {timeout: 15000});
        await page.screenshot({path: path.join(artifacts, 'dashboard-bad-from.png')});
        const draws = await page.evaluate(() => document.body.dataset.draws);
        await typeFrom('2026-01-01');
        await page.waitForFunction(
            d => document.getElementById('message').textContent === '' &&
                document.body.dataset.draws !== d,
            {timeout: 15000}, draws);
        assert.deepEqual(
            problems.filter(p => !p.includes('status of 400')), [], 'no console error');

        // A team's browser: ten pages of the dashboard open at once (a browser opens six
        // connections to a server, one stream for each page would starve the seventh). Each
        // loads, says it is live, and shows a pass imported afterwards.
        const tabs = [page];
        for (let i = 1; i < 10; i++) {
            const tab = await browser.newPage();
            tab.on('pageerror', e => problems.push(`tab ${i}: ${e.message}`));
            await tab.goto(url, {timeout: 15000});
            await tab.waitForSelector('body[data-ready="yes"]', {timeout: 15000});
            tabs.push(tab);
        }
        for (const [i, tab] of tabs.entries())
            await tab
                .waitForFunction(
                    () => document.getElementById('live').textContent === 'live', {timeout: 5000})
                .catch(() => assert.fail(`tab ${i} not live`));
        const heardBefore =
            await Promise.all(tabs.map(t => t.$eval('#heard', h => h.dataset.time)));
        importPass('OK1XYZ', 8, 40, 1);
        for (const [i, tab] of tabs.entries())
            await tab
                .waitForFunction(
                    t => document.getElementById('heard').dataset.time !== t,
                    {timeout: 10000, polling: 100}, heardBefore[i])
                .catch(() => assert.fail(`tab ${i} missed the new pass`));
        // Closing pages leaves the others following.
        for (const tab of tabs.slice(1, 9)) await tab.close();
        const heardLast = await tabs[9].$eval('#heard', h => h.dataset.time);
        importPass('DL0ABC', 9, 50, 1);
        await tabs[9].waitForFunction(
            t => document.getElementById('heard').dataset.time !== t,
            {timeout: 10000, polling: 100}, heardLast);
        assert.deepEqual(
            problems.filter(p => !p.includes('status of 400')), [], 'no page error in any tab');

        // Behind a proxy's path (a station's web server forwarding /dash/ to the dashboard):
        // every request the page and its worker make stays under that path.
        const target = new URL(url);
        const asked = [];
        const proxy = http.createServer((req, res) => {
            asked.push(req.url);
            if (!req.url.startsWith('/dash/')) {
                res.writeHead(404);
                return res.end();
            }
            const up = http.request({host: target.hostname, port: target.port, method: req.method,
                                     path: req.url.slice(5), headers: {...req.headers, host: target.host}},
                                    r => {
                                        res.writeHead(r.statusCode, r.headers);
                                        r.pipe(res);
                                    });
            up.on('error', () => res.destroy());
            req.pipe(up);
        });
        await new Promise(resolve => proxy.listen(0, '127.0.0.1', resolve));
        try {
            const behind = await browser.newPage();
            behind.on('pageerror', e => problems.push(`behind a proxy: ${e.message}`));
            await behind.goto(`http://127.0.0.1:${proxy.address().port}/dash/`, {timeout: 15000});
            await behind.waitForSelector('body[data-ready="yes"]', {timeout: 15000});
            await behind.waitForFunction(
                () => document.getElementById('live').textContent === 'live', {timeout: 5000});
            assert.ok(await behind.$eval('#heard', h => h.textContent.includes('heard by')));
            // (the browser's own look for an icon aside)
            assert.deepEqual(asked.filter(u => !u.startsWith('/dash/') && u !== '/favicon.ico'), [],
                             'all under /dash/');
            assert.ok(asked.some(u => u.startsWith('/dash/api/events')), JSON.stringify(asked));
        } finally {
            proxy.closeAllConnections();
            proxy.close();
        }
    } finally {
        await browser.close();
        server.kill('SIGTERM');
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

main().then(() => console.log('dashboard: all checks passed'), e => {
    console.error(e);
    process.exit(1);
});
