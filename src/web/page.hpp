#pragma once

// The dashboard's page: plain HTML, CSS and JavaScript, built into the program so that no file
// is ever served from the disk.

#include <string_view>

namespace novarik {

inline constexpr std::string_view kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>NOVARIK-1B</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>NOVARIK-1B</h1><span id="heard"></span></header>
<main>
<section id="latest"><h2>Latest beacon</h2>
<div id="lamps"></div>
<table id="fields"><tbody></tbody></table>
</section>
<section id="passes-section"><h2>Passes</h2>
<table id="passes"><thead><tr><th>Station</th><th>Start</th><th>End</th><th>Frames</th>
<th>New frames</th><th>Red</th><th>Yellow</th></tr></thead><tbody></tbody></table>
</section>
</main>
</body>
</html>
)html";

inline constexpr std::string_view kPageCss =
    R"css(body{font-family:system-ui,sans-serif;margin:0;background:#f4f4f4;color:#222}
header{display:flex;gap:1em;align-items:baseline;padding:.5em 1em;background:#1f3a5f;color:#fff}
h1{font-size:1.3em;margin:0}h2{font-size:1.1em}
main{display:flex;flex-wrap:wrap;gap:1em;padding:1em}
section{background:#fff;border:1px solid #ccc;padding:.5em 1em;flex:1 1 28em}
#lamps{display:grid;grid-template-columns:repeat(auto-fill,minmax(11em,1fr));gap:.3em}
.lamp{display:flex;align-items:center;gap:.4em;font-size:.9em}
.lamp i{display:inline-block;width:1.6em;height:.8em;border:1px solid #555}
.green i{background:#1c1}.red i{background:#e11}
table{border-collapse:collapse;font-size:.9em}td,th{padding:.15em .5em;text-align:right}
td:first-child,th:first-child{text-align:left}
.yellow{background:#ffe97a}.red-value{background:#f88}
)css";

inline constexpr std::string_view kPageJs = R"js('use strict';
async function get(path) {
  const r = await fetch(path, {credentials: 'same-origin'});
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
}
function ago(iso) {
  const s = Math.round((Date.now() - Date.parse(iso)) / 1000);
  if (s < 120) return s + ' s ago';
  if (s < 7200) return Math.round(s / 60) + ' min ago';
  if (s < 172800) return Math.round(s / 3600) + ' h ago';
  return Math.round(s / 86400) + ' days ago';
}
async function showLatest() {
  const b = await get('/api/latest');
  const lamps = document.getElementById('lamps');
  const fields = document.querySelector('#fields tbody');
  lamps.replaceChildren();
  fields.replaceChildren();
  if (!b) { document.getElementById('heard').textContent = 'no beacon yet'; return; }
  document.getElementById('heard').textContent =
      b.time + ' (' + ago(b.time) + '), heard by ' + b.stations;
  for (const l of b.lamps) {
    const d = document.createElement('div');
    d.className = 'lamp ' + l.colour;
    d.dataset.name = l.name;
    d.append(document.createElement('i'), l.name);
    lamps.append(d);
  }
  for (const f of b.fields) {
    if (!f.label) continue;
    const row = fields.insertRow();
    cell(row, f.label);
    cell(row, f.value + (f.unit ? ' ' + f.unit : ''),
         f.level === 'red' ? 'red-value' : f.level === 'yellow' ? 'yellow' : '');
  }
}
async function showPasses() {
  const body = document.querySelector('#passes tbody');
  body.replaceChildren();
  for (const p of await get('/api/passes')) {
    const row = body.insertRow();
    for (const k of ['station', 'start', 'end', 'frames', 'new_frames', 'red', 'yellow'])
      cell(row, p[k]);
  }
}
showLatest();
showPasses();
)js";

}  // namespace novarik
