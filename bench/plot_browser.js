// SPDX-License-Identifier: GPL-3.0-or-later
// Times the two candidate plotting libraries for the dashboard in headless Chromium: a first
// full draw of N points (one series over time, with gaps between passes), each library as the
// page would use it. Prints one line per library:
//   plot_browser: LIBRARY N points, first draw S s (median of R)
// Usage: node bench/plot_browser.js [POINTS] [RUNS]   (default 1000000, 5)
'use strict';
const path = require('path');
const fs = require('fs');
const puppeteer = require(path.join(__dirname, '../browser/node_modules/puppeteer-core'));

const points = Number(process.argv[2] || 1000000);
const runs = Number(process.argv[3] || 5);
const uplot = fs.readFileSync(
    path.join(__dirname, '../browser/node_modules/uplot/dist/uPlot.iife.min.js'), 'utf8');
const uplotCss = fs.readFileSync(
    path.join(__dirname, '../browser/node_modules/uplot/dist/uPlot.min.css'), 'utf8');
const chartjs = fs.readFileSync('/usr/share/javascript/chart.js/chart.min.js', 'utf8');

// The points: a pass of 900 s every 6000 s, a value every second, a gap between passes.
const data = `
const n = ${points};
const xs = new Float64Array(n), ys = new Float64Array(n);
let t = 1773482400;
for (let i = 0; i < n; i++) {
  if (i % 900 === 0 && i > 0) t += 5100;
  xs[i] = t++;
  ys[i] = 12.5 + Math.sin(i / 50) * 0.4;
}`;

const pages = {
    uPlot: `<style>${uplotCss}</style><div id="p"></div><script>${uplot}</script><script>${data}
window.draw = () => {
  const t0 = performance.now();
  new uPlot({width: 1200, height: 400, series: [{}, {stroke: 'blue', spanGaps: false}],
             scales: {x: {time: true}}}, [xs, ys], document.getElementById('p'));
  return new Promise(r => requestAnimationFrame(() => r(performance.now() - t0)));
};</script>`,
    'Chart.js': `<div style="width:1200px;height:400px"><canvas id="c"></canvas></div><script>${
        chartjs}</script><script>${data}
window.draw = () => {
  const t0 = performance.now();
  const pts = new Array(n);
  for (let i = 0; i < n; i++) pts[i] = {x: xs[i] * 1000, y: ys[i]};
  new Chart(document.getElementById('c'), {type: 'line',
    data: {datasets: [{data: pts, borderColor: 'blue', pointRadius: 0, borderWidth: 1, spanGaps: 900000}]},
    options: {animation: false, parsing: false, normalized: true, responsive: false,
              plugins: {decimation: {enabled: true, algorithm: 'min-max'}},
              scales: {x: {type: 'linear'}}}});
  return new Promise(r => requestAnimationFrame(() => r(performance.now() - t0)));
};</script>`,
};

(async () => {
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        args: ['--no-sandbox', '--headless=new']
    });
    try {
        for (const [name, html] of Object.entries(pages)) {
            const times = [];
            for (let r = 0; r < runs; r++) {
                const page = await browser.newPage();
                await page.setViewport({width: 1300, height: 600});
                await page.setContent(html);
                times.push(await page.evaluate('draw()'));
                await page.close();
            }
            times.sort((a, b) => a - b);
            console.log(`plot_browser: ${name} ${points} points, first draw ${
                (times[runs >> 1] / 1000).toFixed(3)} s (median of ${runs}; min ${
                (times[0] / 1000).toFixed(3)}, max ${(times[runs - 1] / 1000).toFixed(3)})`);
        }
    } finally {
        await browser.close();
    }
})();
