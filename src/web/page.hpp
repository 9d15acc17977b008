// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The dashboard's page: plain HTML, CSS and JavaScript, built into the program so that no file
// is ever served from the disk.

#include <string_view>

namespace novarik {

// Holds the dashboard's page as text that the server's routes hand out: markup, style, the script
// that fills the markup, and the event-following code. The markup starts almost empty; the script
// asks the JSON API for channels, the latest beacon, passes, series and alarms, and writes them
// into elements found by id. One state object carries the chosen channels and span between the
// form, the pass rows, dragging on the plot and the drawing. News of frames travels from the event
// stream, through a shared worker where the browser has one, to the page, which then asks the API
// again.
inline constexpr std::string_view kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>NOVARIK-1B</title>
<link rel="stylesheet" href="uplot.css">
<link rel="stylesheet" href="style.css">
<script src="uplot.js" defer></script>
<script src="follow.js" defer></script>
<script src="app.js" defer></script>
</head>
<body>
<header><h1>NOVARIK-1B</h1><span id="heard"></span><span id="live"></span></header>
<main>
<section id="latest"><h2>Latest beacon</h2>
<div id="lamps"></div>
<table id="fields"><tbody></tbody></table>
</section>
<section id="plot-section"><h2>Plot</h2>
<form id="span">
<label>Channels <select id="channels" multiple size="10"></select></label>
<label>From <input id="from" placeholder="2026-03-14T10:00:00Z"></label>
<label>To <input id="to" placeholder="now"></label>
<button type="submit">Plot</button>
<button type="button" id="whole">Whole span</button>
<a id="csv" download="series.csv" href="#">CSV</a>
</form>
<p id="message" role="alert"></p>
<div id="plot"></div>
<h3>Alarms of the span: <span id="alarm-count"></span></h3>
<table id="alarms"><thead><tr><th>Station</th><th>Time</th><th>Name</th><th>Value</th>
<th>Unit</th><th>Level</th><th>Limit</th><th>Highest</th><th>Cleared</th></tr></thead><tbody></tbody></table>
<p id="alarms-capped" class="note"></p>
</section>
<section id="passes-section"><h2>Passes</h2>
<table id="passes"><thead><tr><th>Station</th><th>Start</th><th>End</th><th>Frames</th>
<th>New frames</th><th>Red values</th><th>Yellow values</th></tr></thead><tbody></tbody></table>
<p id="passes-capped" class="note"></p>
</section>
</main>
</body>
</html>
)html";

// Several classes are set by the script, not the markup: lamp with green, red or amber colours the
// small i box inside a lamp, while yellow and red-value colour a table cell. A yellow level
// therefore becomes amber on a lamp and yellow in a table. The plot section's id outranks the
// plain section rule, so its 100% basis gives it a row of its own; the beacon before it and the
// passes after it then grow to fill their own rows. The lamp grid takes as many columns of at
// least 11em as fit: four in 46em, because a fifth would need 56.2em with the gaps.
inline constexpr std::string_view kPageCss =
    R"css(body{font-family:system-ui,sans-serif;margin:0;background:#f4f4f4;color:#222}
header{display:flex;gap:1em;align-items:baseline;padding:.5em 1em;background:#1f3a5f;color:#fff}
h1{font-size:1.3em;margin:0}h2{font-size:1.1em}h3{font-size:1em}
main{display:flex;flex-wrap:wrap;gap:1em;padding:1em}
section{background:#fff;border:1px solid #ccc;padding:.5em 1em;flex:1 1 28em;overflow:auto}
#plot-section{flex-basis:100%}
.note{color:#555;font-size:.9em}
#lamps{display:grid;grid-template-columns:repeat(auto-fill,minmax(11em,1fr));gap:.3em}
.lamp{display:flex;align-items:center;gap:.4em;font-size:.9em}
.lamp i{display:inline-block;width:1.6em;height:.8em;border:1px solid #555}
.green i{background:#1c1}.red i{background:#e11}.amber i{background:#fb0}
table{border-collapse:collapse;font-size:.9em}td,th{padding:.15em .5em;text-align:right}
td:first-child,th:first-child{text-align:left}
.yellow{background:#ffe97a}.red-value{background:#f88}
form{display:flex;flex-wrap:wrap;gap:.6em;align-items:end;margin-bottom:.5em}
#live{margin-left:auto;font-size:.9em}
#message{color:#b00;margin:.2em 0}
tr.pass{cursor:pointer}tr.pass:hover{background:#e8eefc}
)css";

// In state, from and to take three forms: null for an open end, a number of seconds (set at start,
// by a pass or by dragging) or the text typed into the form. Code that uses them must accept all
// three; showPlot fixes an edge of the time axis only for a number. An open end also means that
// the view follows the archive: refreshAll redraws the span only while to is null, so a past span
// stays still as frames come. Choosing a pass sets both ends, 30 seconds outside it, and so stops
// the following until the end is cleared.
inline constexpr std::string_view kPageJs = R"js('use strict';
const state = {names: ['battery_voltage'], from: null, to: null, plot: null, data: null};
// An answer's rows, and what the server left out of them (a list is bounded), said beside
// the table.
async function rows(path, noteId) {
  const r = await fetched(path);
  document.getElementById(noteId).textContent = r.headers.get('X-Novarik-Capped')
    ? 'Shown: ' + r.headers.get('X-Novarik-Capped') + '.' : '';
  return r.json();
}
async function get(path) { return (await fetched(path)).json(); }
async function fetched(path) {
  const r = await fetch(path, {credentials: 'same-origin'});
  if (!r.ok) {
    const text = await r.text();
    let why = text;
    try { why = JSON.parse(text).error || text; } catch (e) {}
    const error = new Error(path + ': ' + r.status + ' ' + text);
    error.why = why;
    throw error;
  }
  return r;
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text === null || text === undefined ? '' : text;
  if (cls) td.className = cls;
}
function ago(iso) {
  const s = Math.round((Date.now() - Date.parse(iso)) / 1000);
  if (s < 120) return s + ' s ago';
  if (s < 7200) return Math.round(s / 60) + ' min ago';
  if (s < 172800) return Math.round(s / 3600) + ' h ago';
  return Math.round(s / 86400) + ' days ago';
}
// A status word as the window shows it: "1101.0000 0000.0000  (D0 00h)".
function wordText(v) {
  const bits = v.toString(2).padStart(16, '0').replace(/(\d{4})(?=\d)/g, '$1.');
  const hex = v.toString(16).toUpperCase().padStart(4, '0');
  return bits.slice(0, 9) + ' ' + bits.slice(10) + '  (' + hex.slice(0, 2) + ' ' + hex.slice(2) + 'h)';
}
function iso(seconds) { return new Date(seconds * 1000).toISOString().slice(0, 19) + 'Z'; }
async function showLatest() {
  const b = await get('api/latest');
  const lamps = document.getElementById('lamps');
  const fields = document.querySelector('#fields tbody');
  lamps.replaceChildren();
  fields.replaceChildren();
  const heard = document.getElementById('heard');
  if (!b) { heard.textContent = 'no beacon yet'; return; }
  heard.textContent = b.time + ' (' + ago(b.time) + '), heard by ' + b.stations;
  heard.dataset.time = b.time;
  // A lamp a rule judges shows its level; the others the window's own colours.
  state.lampNames = {};
  for (const l of b.lamps) {
    const d = document.createElement('div');
    state.lampNames['status' + l.word + '.' + l.bit] = l.name;
    d.className = 'lamp ' + (l.level === 'red' ? 'red' : l.level === 'yellow' ? 'amber'
                             : l.level === 'ok' ? 'green' : l.colour);
    d.dataset.word = l.word;
    d.dataset.bit = l.bit;
    d.dataset.set = l.set;
    d.append(document.createElement('i'), l.name);
    lamps.append(d);
  }
  for (const w of b.words) {
    const row = fields.insertRow();
    cell(row, w.name);
    cell(row, w.text);
  }
  for (const f of b.fields) {
    if (!f.label) continue;
    const row = fields.insertRow();
    cell(row, f.label);
    const shown = f.name === 'status1' || f.name === 'status2' ? wordText(f.value)
                  : f.value + (f.unit ? ' ' + f.unit : '');
    cell(row, shown, f.level === 'red' ? 'red-value' : f.level === 'yellow' ? 'yellow' : '');
  }
}
async function showPasses() {
  const body = document.querySelector('#passes tbody');
  body.replaceChildren();
  // The newest few hundred: a table of years of passes helps no one.
  for (const p of (await rows('api/passes', 'passes-capped')).slice(0, 300)) {
    const row = body.insertRow();
    for (const k of ['station', 'start', 'end', 'frames', 'new_frames', 'red_values', 'yellow_values'])
      cell(row, p[k]);
    // Choosing a pass plots it.
    row.className = 'pass';
    row.title = 'Plot this pass';
    row.addEventListener('click', () => {
      state.from = Math.floor(Date.parse(p.start) / 1000) - 30;
      state.to = Math.floor(Date.parse(p.end) / 1000) + 30;
      document.getElementById('from').value = iso(state.from);
      document.getElementById('to').value = iso(state.to);
      refreshSpan();
      document.getElementById('plot-section').scrollIntoView();
    });
  }
}
async function showChannels() {
  const select = document.getElementById('channels');
  const fields = ['battery_voltage', 'power_current'];
  // The battery's first; the archive lists them again among its fields.
  const names = [...new Set(fields.concat((await get('api/channels')).map(c => c.name || String(c.channel))))];
  for (const n of names) {
    const o = document.createElement('option');
    o.value = o.textContent = n;
    o.selected = state.names.includes(n);
    select.append(o);
  }
}
// From and To: seconds, or as typed (the server reads them as the command line does, or says
// why not).
function spanQuery() {
  let q = '';
  if (state.from !== null) q += '&from=' + encodeURIComponent(state.from);
  if (state.to !== null) q += '&to=' + encodeURIComponent(state.to);
  return q;
}
// Time ticks in ISO 8601 UTC, 24-hour: the time of day, and the date under the first tick and
// wherever the day changes (only dates when the ticks are days apart).
function utcTicks(u, splits, axis, space, step) {
  let lastDay = null;
  return splits.map(v => {
    const t = new Date(v * 1000).toISOString();
    const day = t.slice(0, 10);
    if (step >= 86400) return day;
    const clock = step < 60 ? t.slice(11, 19) : t.slice(11, 16);
    const text = day !== lastDay ? clock + '\n' + day : clock;
    lastDay = day;
    return text;
  });
}
// The chosen channels over the span: one series each, on a UTC time axis, a gap between passes.
async function showPlot() {
  const width = Math.max(400, document.getElementById('plot').clientWidth - 20);
  // The channels at once: the server answers each on a connection of its own.
  const units = {}, limits = {};
  const tables = await Promise.all(state.names.map(async name => {
    const s = await get('api/series?format=columns&name=' + encodeURIComponent(name) +
                        spanQuery() + '&points=' + Math.min(20000, width * 4));
    units[name] = s.unit || '';
    limits[name] = s.limits;
    return [s.times, s.values];
  }));
  // A pass's end (null) stays a gap however the series' times interleave.
  const data = tables.length === 1 ? tables[0] : uPlot.join(tables, tables.map(() => [2, 2]));
  state.data = data;
  // Each series in its colour, with its unit, on an axis of the same colour and name.
  const colour = i => ['#1f5fbf', '#c0392b', '#27ae60', '#8e44ad'][i % 4];
  const named = n => n + (units[n] ? ' (' + units[n] + ')' : '');
  const series = [{label: 'UTC', value: (u, v) => v === null ? '--' : iso(v)}].concat(
    state.names.map((n, i) => ({label: named(n), stroke: colour(i), spanGaps: false,
                                scale: i === 0 ? 'y' : 'y' + i})));
  const axes = [{label: 'UTC', values: utcTicks, space: 110, size: 56}].concat(
    state.names.map((n, i) => ({scale: i === 0 ? 'y' : 'y' + i, side: i % 2 ? 1 : 3,
                                label: named(n), stroke: colour(i)})));
  // The axis shows the span chosen, not the points either side that carry its lines out (a
  // time typed as text spans what the server answered).
  const bound = v => typeof v === 'number' ? v : null;
  const scales = {x: {time: true, range: (u, min, max) =>
    [bound(state.from) ?? min, bound(state.to) ?? max]}};
  // The limits of each plotted series with a rule: yellow and red lines, and its points
  // beyond them marked in their colour.
  state.limitLines = [];
  state.names.forEach((n, i) => {
    const l = limits[n];
    if (!l) return;
    for (const [k, level] of [['yellow_low', 'yellow'], ['yellow_high', 'yellow'],
                              ['red_low', 'red'], ['red_high', 'red']])
      if (l[k] !== null) state.limitLines.push({series: i + 1, value: l[k], level, name: n, kind: k});
  });
  const levelColour = {yellow: '#e0a000', red: '#d00'};
  const levelOf = (i, v) => {
    const l = limits[state.names[i - 1]];
    if (!l || v === null || v === undefined) return null;
    if ((l.red_low !== null && v < l.red_low) || (l.red_high !== null && v > l.red_high)) return 'red';
    if ((l.yellow_low !== null && v < l.yellow_low) || (l.yellow_high !== null && v > l.yellow_high))
      return 'yellow';
    return null;
  };
  const drawLimits = u => {
    const ctx = u.ctx;
    ctx.save();
    ctx.beginPath();
    ctx.rect(u.bbox.left, u.bbox.top, u.bbox.width, u.bbox.height);
    ctx.clip();
    state.beyond = 0;
    for (const line of state.limitLines) {
      const y = u.valToPos(line.value, u.series[line.series].scale, true);
      ctx.strokeStyle = levelColour[line.level];
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(u.bbox.left, y);
      ctx.lineTo(u.bbox.left + u.bbox.width, y);
      ctx.stroke();
      // Whose limit it is, in its series' colour: several series' lines look alike otherwise.
      const stroke = u.series[line.series].stroke;
      ctx.fillStyle = typeof stroke === 'function' ? stroke(u, line.series) : stroke;
      ctx.font = (11 * devicePixelRatio) + 'px sans-serif';
      ctx.textAlign = 'right';
      ctx.fillText(line.name + ' ' + line.kind.replace('_', ' '), u.bbox.left + u.bbox.width - 4,
                   y - 3 * devicePixelRatio);
    }
    ctx.setLineDash([]);
    for (let s = 1; s < u.series.length; s++) {
      const ys = u.data[s];
      for (let k = 0; k < ys.length; k++) {
        const level = levelOf(s, ys[k]);
        if (!level) continue;
        state.beyond++;
        ctx.fillStyle = levelColour[level];
        ctx.beginPath();
        ctx.arc(u.valToPos(u.data[0][k], 'x', true), u.valToPos(ys[k], u.series[s].scale, true),
                2.5 * devicePixelRatio, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.restore();
  };
  const opts = {width, height: 360, series, axes, scales, tzDate: ts => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
    cursor: {drag: {x: true, y: false}},
    hooks: {draw: [drawLimits], setSelect: [u => {
      if (u.select.width < 2) return;
      state.from = Math.floor(u.posToVal(u.select.left, 'x'));
      state.to = Math.ceil(u.posToVal(u.select.left + u.select.width, 'x'));
      document.getElementById('from').value = iso(state.from);
      document.getElementById('to').value = iso(state.to);
      refreshSpan();
    }]}};
  if (state.plot) state.plot.destroy();
  state.plot = new uPlot(opts, data, document.getElementById('plot'));
  window.dashboardPlot = state.plot;
  window.dashboardLimits = state;
  document.body.dataset.draws = String(Number(document.body.dataset.draws || 0) + 1);
  document.getElementById('csv').href = '#';
}
async function showAlarms() {
  const body = document.querySelector('#alarms tbody');
  body.replaceChildren();
  const alarms = await rows('api/alarms?' + spanQuery().slice(1), 'alarms-capped');
  // Counted as the command line counts alarms: by the highest level each reached.
  const red = alarms.filter(a => a.highest_level === 'red').length;
  document.getElementById('alarm-count').textContent =
    red + ' red, ' + (alarms.length - red) + ' yellow alarms';
  for (const a of alarms) {
    const row = body.insertRow();
    // A status bit named as its lamp: "status1.3 (ACS Magmeter 1)".
    const lamp = (state.lampNames || {})[a.name];
    const shown = {...a, name: lamp ? a.name + ' (' + lamp + ')' : a.name,
                   cleared: a.cleared || 'open at the end of the pass'};
    for (const k of ['station', 'time', 'name', 'value', 'unit', 'level', 'limit', 'highest_level', 'cleared']) {
      const level = k === 'level' || k === 'highest_level' ? a[k] : '';
      cell(row, shown[k], level ? (level === 'red' ? 'red-value' : 'yellow') : '');
    }
  }
}
// The CSV of every plotted series: the server's CSV of each, one header.
async function plottedCsv() {
  const parts = await Promise.all(state.names.map(async name => {
    const r = await fetch('api/series?format=csv&name=' + encodeURIComponent(name) +
                          spanQuery() + '&points=20000', {credentials: 'same-origin'});
    if (!r.ok) throw new Error(await r.text());
    return r.text();
  }));
  return parts.map((p, i) => i === 0 ? p : p.slice(p.indexOf('\n') + 1)).join('');
}
document.getElementById('csv').addEventListener('click', async e => {
  e.preventDefault();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([await plottedCsv()], {type: 'text/csv'}));
  link.download = 'series.csv';
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
});
window.dashboardCsv = plottedCsv;
// One draw at a time, each reading the span when it starts: a live refresh begun before the
// user's choice must not finish after it and draw, or clear the message, over it.
function refreshSpan() {
  state.spanQueue = (state.spanQueue || Promise.resolve()).catch(() => {}).then(drawSpan);
  return state.spanQueue;
}
async function drawSpan() {
  const message = document.getElementById('message');
  try {
    await showPlot();
    await showAlarms();
    message.textContent = '';
  } catch (e) {
    if (!e.why) throw e;
    message.textContent = e.why;
  }
}
document.getElementById('span').addEventListener('submit', e => {
  e.preventDefault();
  state.names = Array.from(document.getElementById('channels').selectedOptions, o => o.value);
  if (state.names.length === 0) state.names = ['battery_voltage'];
  const t = v => v.trim() === '' ? null : v.trim();
  state.from = t(document.getElementById('from').value);
  state.to = t(document.getElementById('to').value);
  refreshSpan();
});
document.getElementById('whole').addEventListener('click', () => {
  state.from = state.to = null;
  document.getElementById('from').value = document.getElementById('to').value = '';
  refreshSpan();
});
async function refreshAll() {
  await showLatest();
  await showPasses();
  if (state.to === null) await refreshSpan();
}
// A browser opens at most six connections to one server: a stream for each page would leave
// the seventh page of a team's dashboard waiting for ever. So a browser's pages share one stream
// through a shared worker; where there is none, the page keeps its own.
function follow(tell) {
  if (typeof SharedWorker !== 'function') return followOnOwn(tell);
  let port = null, alone = false;
  const own = () => {
    if (alone) return;
    alone = true;
    port = null;
    followOnOwn(tell);
  };
  const join = () => {
    try {
      const worker = new SharedWorker('events.js', {name: 'novarik-events'});
      // A worker that cannot start leaves the page to follow on its own.
      worker.onerror = own;
      port = worker.port;
      port.onmessage = e => tell(e.data);
      port.start();
    } catch (e) {
      own();
    }
  };
  join();
  // A page the browser keeps for "back" leaves the stream, and rejoins with what it missed.
  addEventListener('pagehide', () => { if (port) port.postMessage('bye'); });
  addEventListener('pageshow', e => {
    if (!e.persisted || !port) return;
    join();
    tell('frames');
  });
}
(async () => {
  await showChannels();
  // The latest 10 passes up to now (a little before the first of them), followed as frames
  // come; "Whole span" shows everything.
  const latest = await get('api/latest');
  if (latest) {
    const passes = await get('api/passes');
    const last = Math.floor(Date.parse(latest.time) / 1000);
    const tenth = passes[Math.min(9, passes.length - 1)];
    const first = tenth ? Math.floor(Date.parse(tenth.start) / 1000) : last - 3600;
    state.from = first - Math.max(60, Math.round((last - first) / 20));
    document.getElementById('from').value = iso(state.from);
  }
  await refreshAll();
  // New frames: everything again, the plot too unless a span in the past is shown.
  follow(message => {
    if (message === 'frames') refreshAll();
    else document.getElementById('live').textContent = message;
  });
  document.body.dataset.ready = 'yes';
})();
)js";

// Following the archive: "frames" when frames reach it, "live" and "reconnecting" for the
// stream's state. Used by a page on its own and by the worker that serves a browser's pages.
inline constexpr std::string_view kFollowJs = R"js('use strict';
function followOnOwn(tell) {
  let lost = false;
  const open = () => {
    const events = new EventSource('api/events');
    events.addEventListener('frames', () => tell('frames'));
    events.onopen = () => {
      tell('live');
      // Frames may have come while the stream was away.
      if (lost) tell('frames');
      lost = false;
    };
    events.onerror = () => {
      lost = true;
      tell('reconnecting');
      // The browser retries a broken stream by itself, but not one the server refused (too
      // many pages following it): that one after the ten seconds the server asks for.
      if (events.readyState === EventSource.CLOSED) setTimeout(open, 10000);
    };
  };
  open();
}
)js";

// The stream shared by a browser's dashboard pages: one connection to the server, its events
// passed to every page. The browser ends the worker when the last page closes.
inline constexpr std::string_view kEventsJs = R"js('use strict';
importScripts('follow.js');
const pages = new Set();
let shown = 'reconnecting';
followOnOwn(message => {
  if (message !== 'frames') shown = message;
  for (const page of pages) page.postMessage(message);
});
onconnect = e => {
  const page = e.ports[0];
  pages.add(page);
  page.onmessage = m => {
    if (m.data === 'bye') pages.delete(page);
  };
  page.start();
  page.postMessage(shown);
};
)js";

}  // namespace novarik
