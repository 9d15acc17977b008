// SPDX-License-Identifier: GPL-3.0-or-later
// The dashboard as a team uses it during a pass, on the loopback only: many pages following the
// archive live, many clients polling the latest beacon and a series, frames imported meanwhile.
// Prints what it measured; fails when a poll went unanswered, a stream did not hear of the new
// frames in time, or the server did not end soon after SIGTERM.
// Usage: node dashboard_load.js CLI SAMPLE_PASS [--streams N] [--pollers N] [--seconds S]
//        [--announce-ms MS] [--stop-ms MS]
'use strict';
const {spawn, execFileSync} = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const [cli, samplePass, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
    const at = rest.indexOf(name);
    return at >= 0 ? Number(rest[at + 1]) : fallback;
};
const streams = option('--streams', 200);
const pollers = option('--pollers', 50);
const seconds = option('--seconds', 30);
const announceMs = option('--announce-ms', 2000);
const stopMs = option('--stop-ms', 1000);

function residentAndThreads(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = name => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
    return {residentKb: field('VmRSS'), threads: field('Threads')};
}

function percentile(sorted, p) {
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN;
}

// One GET on a connection of its own: resolves to [status, milliseconds].
function get(port, target) {
    return new Promise(resolve => {
        const start = process.hrtime.bigint();
        const req = http.get({host: '127.0.0.1', port, path: target, agent: false}, res => {
            res.resume();
            res.on('end', () => resolve([res.statusCode, Number(process.hrtime.bigint() - start) / 1e6]));
        });
        req.setTimeout(10000, () => req.destroy(new Error('no answer in 10 s')));
        req.on('error', () => resolve([0, Number(process.hrtime.bigint() - start) / 1e6]));
    });
}

async function main() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'novarik-load-'));
    let server = null;
    try {
        const archive = path.join(dir, 'archive.sqlite');
        execFileSync(samplePass, ['--passes', '3', path.join(dir, 'first.kss')]);
        execFileSync(samplePass, ['--seed', '9', '--first-pass', '40', path.join(dir, 'later.kss')]);
        execFileSync(cli, ['import', '--archive', archive, '--station', 'DL0ABC',
                           path.join(dir, 'first.kss')]);
        server = spawn(cli, ['serve', '--archive', archive, '--listen', '127.0.0.1:0'],
                       {stdio: ['ignore', 'pipe', 'inherit']});
        const port = await new Promise((resolve, reject) => {
            let text = '';
            server.stdout.on('data', d => {
                text += d;
                const m = /at http:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
                if (m) resolve(Number(m[1]));
            });
            server.on('exit', () => reject(new Error('serve ended at start')));
        });
        const ended = new Promise(resolve => server.on('exit', resolve));

        // The pages following the archive live.
        const heardAt = new Array(streams).fill(null);
        const sockets = [];
        let open = 0;
        await Promise.all(Array.from({length: streams}, (_, i) => new Promise(resolve => {
            const req = http.get({host: '127.0.0.1', port, path: '/api/events', agent: false}, res => {
                if (res.statusCode === 200) open++;
                let text = '';
                res.on('data', d => {
                    text += d;
                    if (heardAt[i] === null && text.includes('event: frames')) heardAt[i] = Date.now();
                });
                res.on('error', () => {});
                resolve();
            });
            req.on('error', () => resolve());
            sockets.push(req);
        })));

        // The pollers, and an import half way through.
        const latencies = [];
        let failed = 0;
        const until = Date.now() + seconds * 1000;
        const poller = async n => {
            for (let k = n; Date.now() < until; k++) {
                const [status, ms] = await get(port, k % 2 ? '/api/latest' :
                                                         '/api/series?name=battery_voltage&points=2000');
                status === 200 ? latencies.push(ms) : failed++;
            }
        };
        let importedAt = null;
        const importing = new Promise(resolve => setTimeout(() => {
            const run = spawn(cli, ['import', '--archive', archive, '--station', 'DL0ABC',
                                    path.join(dir, 'later.kss')], {stdio: 'ignore'});
            run.on('exit', () => {
                importedAt = Date.now();
                resolve();
            });
        }, seconds * 500));
        await Promise.all([importing, ...Array.from({length: pollers}, (_, n) => poller(n))]);
        const used = residentAndThreads(server.pid);

        const sorted = latencies.slice().sort((a, b) => a - b);
        const heard = heardAt.filter(t => t !== null);
        const slowestHeard = heard.length ? Math.max(...heard) - importedAt : NaN;
        const stopAsked = Date.now();
        server.kill('SIGTERM');
        await ended;
        const stoppedMs = Date.now() - stopAsked;
        server = null;
        sockets.forEach(s => s.destroy());

        console.log(`dashboard load: ${open} of ${streams} event streams open, ${pollers} clients ` +
                    `polling /api/latest and /api/series for ${seconds} s`);
        console.log(`dashboard load: ${latencies.length} answers, ${failed} failed; latency p50 ` +
                    `${percentile(sorted, 0.5).toFixed(1)} ms, p99 ${percentile(sorted, 0.99).toFixed(1)} ms, ` +
                    `max ${sorted[sorted.length - 1].toFixed(1)} ms`);
        console.log(`dashboard load: the import announced to ${heard.length} of ${streams} streams, ` +
                    `the last ${slowestHeard} ms after it ended`);
        console.log(`dashboard load: server resident ${(used.residentKb / 1024).toFixed(1)} MB, ` +
                    `${used.threads} threads; ended ${stoppedMs} ms after SIGTERM`);
        const problems = [];
        if (open !== streams) problems.push(`${streams - open} streams refused`);
        if (failed > 0) problems.push(`${failed} polls unanswered`);
        if (heard.length !== streams || !(slowestHeard <= announceMs))
            problems.push(`the import not announced to every stream within ${announceMs} ms`);
        if (stoppedMs > stopMs) problems.push(`the server took over ${stopMs} ms to end`);
        if (problems.length) throw new Error(problems.join('; '));
        console.log('dashboard load: all checks passed');
    } finally {
        if (server) server.kill('SIGKILL');
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

main().catch(e => {
    console.error(`dashboard load: ${e.message}`);
    process.exit(1);
});
