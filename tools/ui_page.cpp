// The console's page. The script builds every element with textContent, never with markup from
// data, so a value from a property file cannot become part of the page.
#include "ui_page.h"

namespace qlx::tool {

namespace {

// The script fills this skeleton by id, so the ids are shared with `kScript`. It looks up `main`
// and `message` once, as it loads, so its tag must stay below both elements. `frame()` rewrites
// `where` and `nav` and replaces everything inside `main` for each view, which also removes the
// loading text. `message` stands outside `main`, so a text set after a view was redrawn, such as
// "Added port …", stays on screen. The `home` link empties the hash, which `render()` takes as the
// list of targets, or as the ports of the only target. The icon `data:,` keeps browsers from
// asking for a favicon.
const char kHtml[] = R"QLXPAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qlx console</title>
<link rel="stylesheet" href="/app.css">
<link rel="icon" href="data:,">
</head>
<body>
<header><a id="home" href="#">qlx console</a><span id="where"></span>
<nav id="nav"></nav></header>
<div id="message" role="alert" hidden></div>
<main id="main"><p>Loading…</p></main>
<script src="/app.js"></script>
</body>
</html>
)QLXPAGE";

// Class names here are shared with the script, which builds `source stored` and `source default`
// from the `source` field of a setting; another value of that field gets the grey look of plain
// `.source`. The script shows and hides `#message`, `.refusal`, `button.anyway` and the `pre` of a
// difference through the `hidden` attribute. A `display` rule on one of them would override that
// attribute and leave it visible, so none is set. `pre-wrap` on `#message` is needed because the
// script joins notes and failures with line feeds, and `break-all` on `td.value` lets a long value
// without spaces wrap inside its cell.
const char kStyle[] = R"QLXCSS(
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1d232a; background: #f6f7f9; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .3em 1em; padding: .6em 1em; background: #24405e; color: #fff; }
header a { color: #fff; text-decoration: none; }
#home { font-weight: 600; font-size: 1.1em; }
#where { opacity: .85; }
nav { margin-left: auto; display: flex; gap: 1em; }
main { padding: 1em; }
h1 { font-size: 1.3em; margin: .2em 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .5em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .35em .5em; border-bottom: 1px solid #e1e4e8; vertical-align: middle; }
th { background: #eef1f4; font-weight: 600; }
td.value { font-family: ui-monospace, Menlo, Consolas, monospace; word-break: break-all; }
.source { white-space: nowrap; font-size: .8em; padding: .05em .4em; border-radius: .6em; background: #e6e9ed; color: #444; margin-left: .4em; }
.source.stored { background: #d8ecdc; color: #175a25; }
.source.default { background: #e3eaf6; color: #234a85; }
.hint { color: #5b6570; font-size: .85em; }
input, select, textarea, button { font: inherit; }
input, select { padding: .2em .35em; max-width: 100%; }
input.num { width: 9em; }
textarea { width: 100%; min-height: 10em; font-family: ui-monospace, Menlo, Consolas, monospace; }
button { white-space: nowrap; padding: .25em .8em; border: 1px solid #8895a3; border-radius: .3em; background: #fff; cursor: pointer; }
button.primary { background: #24405e; color: #fff; border-color: #24405e; }
button.danger { color: #a1211b; border-color: #d9a19e; }
button:disabled { opacity: .5; cursor: default; }
#message { position: sticky; top: 0; z-index: 1; margin: 1em; padding: .6em .8em; border-radius: .3em; white-space: pre-wrap; }
#message.error { background: #fbe3e1; color: #7d1a14; border: 1px solid #eab3ae; }
#message.info { background: #e2f1e5; color: #1c5229; border: 1px solid #b4dbbd; }
pre { background: #fff; border: 1px solid #e1e4e8; padding: .6em; overflow: auto; white-space: pre-wrap; }
.row { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; margin: .5em 0; }
.ok { color: #175a25; } .bad { color: #a1211b; }
.unit, .vname { color: #5b6570; font-family: system-ui, sans-serif; white-space: pre; }
tr.refused td { background: #fdf0ef; }
tr.changed td { background: #fff6cc; transition: background 2s; }
.refusal { color: #7d1a14; font-size: .9em; margin-top: .3em; }
button.anyway { color: #7d1a14; border-color: #d9a19e; }
td.differs { background: #fff3d6; }
th.target { min-width: 10em; }
.diffs h3 { font-size: 1em; margin: 1em 0 .3em; }
@media (min-width: 100em) { body { font-size: 16px; } }
@media (max-width: 40em) {
  main { padding: .5em; }
  table, tbody, tr, td { display: block; width: 100%; }
  tr:first-child { display: none; }
  tr { border-bottom: 1px solid #e1e4e8; padding: .4em 0; }
  td { border: none; padding: .1em .4em; }
  td:first-child { font-weight: 600; }
  input.num { width: 8em; }
}
)QLXCSS";

// In pieces below 16 KiB each, the most that one string literal may hold for some compilers.
const char kScript[] = R"QLXJS('use strict';
const main = document.getElementById('main');
const message = document.getElementById('message');
let targets = [];
// The steps this page made itself, as the watch will report them back: {target, port, setting,
// key, after, until} (`after` lists the values the step may end with); each is taken by the
// first step of the watch that matches it.
let ownSteps = [];
const defaults = {};  // target, port and setting -> the default, as the page of the port showed it
let changing = [];  // the changes this page has sent and not yet seen answered

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name === 'on') { for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn); }
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function say(text, kind) {
  message.textContent = text;
  message.className = kind;
  message.hidden = !text;
}

async function api(path, params, body, signal) {
  const query = new URLSearchParams(params || {}).toString();
  const options = { headers: { 'X-Qlx-Token': localStorage.getItem('qlx-console-session') || '' }, cache: 'no-store', credentials: 'omit', signal };
  // A difference changes nothing; every other POST may.
  const changes = body !== undefined && !path.endsWith('diff');
  if (changes) {
    const answered = send(path, query, options, body);
    changing.push(answered);
    try { return await answered; } finally { changing = changing.filter(c => c !== answered); }
  }
  return send(path, query, options, body);
}

async function send(path, query, options, body) {
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch('/api/' + path + (query ? '?' + query : ''), options);
  } catch (e) {
    return { ok: false, error: 'The console does not answer: has qlx ui ended?' };
  }
  const text = await reply.text();
  let answer;
  try { answer = JSON.parse(text); } catch (e) {
    if (reply.status === 403) return { ok: false, error: 'The console does not know this page: open it through the start address that qlx ui gave (each lets one browser in, once; qlx ui started again gives a new one).' };
    return { ok: false, error: 'The console answered ' + reply.status + ': ' + text.trim() };
  }
  // An apply that failed half-way lists the steps it made all the same.
  if (body !== undefined && (answer.ok || answer.steps)) noteOwnSteps(path, body, answer);
  return answer;
}

// What a change of this page will look like in the watch. A value is compared where the page
// knows it, so a change made elsewhere to the same setting a moment later is still seen.
function noteOwnSteps(path, body, answer) {
  const until = Date.now() + 10000;
  const note = (port, what) => ownSteps.push(Object.assign({ target: body.target, port, until }, what));
  if (path === 'add') note(answer.data.port, {});
  else if (path === 'delete') note(body.port, {});
  else if (path === 'set') note(body.port, { setting: body.setting, after: setTo(body.target, body.port, body.setting, String(body.value)) });
  else if (path === 'unset') note(body.port, { setting: body.setting, after: unsetTo(body.target, body.port, body.setting) });
  else if (path === 'custom/set') note(body.port, { key: body.key, after: [customText(body.type, body.value)] });
  else if (path === 'custom/delete') note(body.port, { key: body.key, after: [null] });
  else if (answer.steps) {
    for (const c of answer.steps) {
      const after = afterText(c);
      const settingAfter = () => after !== null ? setTo(body.target, c.port, c.setting, after) : unsetTo(body.target, c.port, c.setting);
      note(c.port, { setting: c.setting, key: c.key, after: c.setting ? settingAfter() : [after] });
    }
  }
}

// A setting that reads as its default shows in the watch as set to that default (an older
// service showed it as an unset): either is taken for the page's own.
function setTo(target, port, setting, value) {
  return String(defaults[[target, port, setting].join('\n')]) === value ? [value, null] : [value];
}

function unsetTo(target, port, setting) {
  const known = defaults[[target, port, setting].join('\n')];
  return known === undefined || known === null ? [null] : [null, String(known)];
}

function customText(type, value) {
  return type === 'binary' ? String(value).replace(/\s+/g, '').toLowerCase() : String(value);
}

function afterText(c) {
  if (c.after === undefined || c.after === null) return null;
  return typeof c.after === 'object' ? customText(c.after.type, c.after.value) : String(c.after);
}

// The steps of a watch reply that this page did not make: those it made are taken off its list.
function foreignSteps(target, changes) {
  const now = Date.now();
  ownSteps = ownSteps.filter(o => o.until > now);
  return changes.filter(c => {
    const i = ownSteps.findIndex(o => o.target === target && o.port === c.port && o.setting === c.setting &&
      o.key === c.key && (o.after === undefined || o.after.includes(afterText(c))));
    if (i < 0) return true;
    ownSteps.splice(i, 1);
    return false;
  });
}

function link(hash, text, attrs) { return el('a', Object.assign({ href: '#' + hash }, attrs || {}), text); }
function route(...parts) { return parts.map(encodeURIComponent).join('/'); }
function targetLabel(t) { return t === 'local' ? 'this machine\'s files' : (t === ':' ? 'the service on this machine' : t); }

function frame(title, target) {
  document.title = title + ' · qlx console';
  document.getElementById('where').textContent = target ? targetLabel(target) : '';
  const nav = document.getElementById('nav');
  nav.replaceChildren();
  if (targets.length > 1) nav.append(link('targets', 'Targets'), link('compare', 'Compare'));
  if (target) nav.append(link(route('ports', target), 'Ports'), link(route('data', target), 'Export / apply'), link(route('history', target), 'History'));
  main.replaceChildren(el('h1', {}, title));
}

// A number as a person reads it: its name where it has one, its unit.
function shownValue(value, name, unit) {
  if (value === null || value === undefined) return ['—'];
  return [String(value), name ? el('span', { class: 'vname' }, ' (' + name + ')') : null, unit ? el('span', { class: 'unit' }, ' ' + unit) : null, ' '];
}

async function showTargets() {
  frame('Targets');
  const reply = await api('targets');
  if (!reply.ok) return say(reply.error, 'error');
  main.append(el('table', { id: 'targets' },
    el('tr', {}, el('th', {}, 'Target'), el('th', {}, 'Reachable'), el('th', {}, 'Ports')),
    reply.rows.map(row => el('tr', { 'data-target': row.target },
      el('td', {}, link(route('ports', row.target), targetLabel(row.target))),
      el('td', { class: row.reachable ? 'ok' : 'bad' }, row.reachable ? 'yes' : 'no', row.error ? el('div', { class: 'hint' }, row.error) : null),
      el('td', {}, row.reachable ? row.ports : '–')))),
    el('p', {}, link('compare', 'Compare the targets side by side')));
}

async function showPorts(target, note) {
  frame('Ports', target);
  const reply = await api('ports', { target });
  if (note) say(note, 'error');
  if (!reply.ok) return say(reply.error, 'error');
  const rows = reply.data.rows;
  const add = el('button', { id: 'add-port', class: 'primary', on: { click: async () => {
    const done = await api('add', {}, { target });
    if (!done.ok) return say(done.error, 'error');
    await showPorts(target);
    say('Added port ' + done.data.port + '.', 'info');
  } } }, 'Add a port');
  main.append(el('div', { class: 'row' }, add, el('span', { class: 'hint' }, 'A new port gets the first free name.')));
  if (!rows.length) { main.append(el('p', { id: 'no-ports' }, 'No ports yet.')); return; }
  main.append(el('table', { id: 'ports' },
    el('tr', {}, el('th', {}, 'Port'), el('th', {}, 'Port type'), el('th', {}, 'Baud rate'), el('th', {}, 'Device type'), el('th', {}, '')),
    rows.map(row => el('tr', { 'data-port': row.port },
      el('td', {}, link(route('port', target, row.port), row.port)),
      el('td', { 'data-setting': 'PortType' }, row.PortType === null ? '—' : row.PortType),
      el('td', { 'data-setting': 'BaudRate' }, row.BaudRate === null ? '—' : row.BaudRate),
      el('td', { 'data-setting': 'DeviceType' }, row.DeviceType === null ? '—' : row.DeviceType),
      el('td', {}, el('button', { class: 'danger', 'data-action': 'delete', on: { click: async () => {
        if (!confirm('Delete port ' + row.port + ' with all its settings and custom values?')) return;
        const done = await api('delete', {}, { target, port: row.port });
        if (!done.ok) return say(done.error, 'error');
        await showPorts(target);
        say('Deleted port ' + row.port + '.', 'info');
      } } }, 'Delete'))))));
}

function describe(setting) {
  const parts = [];
  const unit = setting.unit ? ' ' + setting.unit : '';
  if (setting.list) parts.push('allowed: ' + setting.list.map(v => v.name ? v.value + ' (' + v.name + ')' : v.value).join(', ') + unit);
  if (setting.min !== undefined) parts.push('range ' + setting.min + ' to ' + setting.max + unit);
  if (setting.default !== undefined) parts.push('default ' + setting.default + unit);
  return parts.join('; ');
}

function editor(setting) {
  if (setting.list) {
    const select = el('select', { name: setting.name, 'aria-label': setting.name });
    const current = setting.value;
    let seen = false;
    for (const v of setting.list) {
      const option = el('option', { value: v.value }, v.name ? v.value + ' (' + v.name + ')' : String(v.value));
      if (v.value === current) { option.selected = true; seen = true; }
      select.append(option);
    }
    if (current !== null && !seen) select.prepend(el('option', { value: current, selected: true }, current + ' (not allowed)'));
    return select;
  }
  const attrs = { name: setting.name, 'aria-label': setting.name, value: setting.value === null ? '' : setting.value };
  if (setting.type === 'number') {
    Object.assign(attrs, { class: 'num', inputmode: 'numeric', placeholder: setting.min !== undefined ? setting.min + '–' + setting.max : 'number' });
  }
  return el('input', attrs);
}

function toHex(bytes) { return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join(' '); }

// A binary value from a file the person chooses: read here, in the page, and sent as hexadecimal.
function hexFromFile(input) {
  return el('input', { type: 'file', class: 'hex-file', 'aria-label': 'read a file into the value', on: { change: async (event) => {
    const file = event.target.files[0];
    if (file) input.value = toHex(new Uint8Array(await file.arrayBuffer()));
  } } });
}

)QLXJS"
    R"QLXJS(async function showPort(target, port) {
  frame('Port ' + port, target);
  const reply = await api('port', { target, port });
  if (!reply.ok) return say(reply.error, 'error');
  const data = reply.data;
  const after = async (done, text) => {
    if (!done.ok) return say(done.error, 'error');
    await showPort(target, port);
    say(text + (done.notes ? '\n' + done.notes : ''), 'info');
  };
  if (data.capability_file === false) main.append(el('p', { class: 'hint' }, 'The capability file is missing: no allowed values or defaults are known, and a number is stored only with "Store anyway".'));
  main.append(el('h2', {}, 'Settings'), el('table', { id: 'settings' },
    el('tr', {}, el('th', {}, 'Setting'), el('th', {}, 'Value'), el('th', {}, 'Change'), el('th', { class: 'opt' }, 'Allowed')),
    data.settings.filter(s => s.source !== 'refused').map(setting => {
      const input = editor(setting);
      defaults[[target, port, setting.name].join('\n')] = setting.default;
      const note = el('div', { class: 'refusal', hidden: true });
      const row = el('tr', { 'data-setting': setting.name });
      const store = async (force) => {
        say('', '');
        const done = await api('set', {}, { target, port, setting: setting.name, value: input.value, force });
        if (done.refused) {
          // The stored value stays as it is, shown beside the refused one; the person decides.
          row.classList.add('refused');
          note.hidden = false;
          note.replaceChildren(done.error + '. ', el('button', { class: 'anyway', 'data-action': 'force', on: { click: () => store(true) } }, 'Store anyway'));
          return say(setting.name + ': ' + input.value + ' was not stored.', 'error');
        }
        await after(done, setting.name + ' set to ' + input.value + (force ? ' (stored anyway)' : '') + '.');
      };
      row.append(
        el('td', {}, setting.name),
        el('td', { class: 'value' }, shownValue(setting.value, setting.value_name, setting.unit), el('span', { class: 'source ' + setting.source }, setting.source)),
        el('td', {}, el('div', { class: 'row' }, input,
          el('button', { 'data-action': 'save', on: { click: () => store(false) } }, 'Save'),
          el('button', { 'data-action': 'unset', disabled: setting.source !== 'stored' && setting.source !== 'default', title: 'return to the default', on: { click: async () => {
            await after(await api('unset', {}, { target, port, setting: setting.name }), setting.name + ' unset.');
          } } }, 'Unset')), note),
        el('td', { class: 'opt hint' }, describe(setting)));
      return row;
    })));

  const key = el('input', { id: 'custom-key', placeholder: 'key', 'aria-label': 'key' });
  const type = el('select', { id: 'custom-type', 'aria-label': 'type' }, ['string', 'number', 'binary'].map(t => el('option', { value: t }, t)));
  const value = el('input', { id: 'custom-value', placeholder: 'value', 'aria-label': 'value' });
  const newFile = hexFromFile(value);
  newFile.hidden = true;
  type.addEventListener('change', () => {
    value.placeholder = type.value === 'binary' ? 'hex bytes, e.g. 01 a0 ff' : 'value';
    newFile.hidden = type.value !== 'binary';
  });
  main.append(el('h2', {}, 'Custom values'), el('table', { id: 'custom' },
    el('tr', {}, el('th', {}, 'Key'), el('th', {}, 'Type'), el('th', {}, 'Value'), el('th', {}, '')),
    data.custom.map(item => {
      const edit = el('input', { value: item.value === null ? '' : item.value, 'aria-label': 'value of ' + item.key });
      return el('tr', { 'data-key': item.key },
        el('td', {}, item.key), el('td', {}, item.type || '?'),
        el('td', { class: 'value' }, edit, item.type === 'binary' ? hexFromFile(edit) : null),
        el('td', {}, el('div', { class: 'row' },
          el('button', { 'data-action': 'save', on: { click: async () => {
            await after(await api('custom/set', {}, { target, port, key: item.key, type: item.type, value: edit.value }), item.key + ' saved.');
          } } }, 'Save'),
          el('button', { class: 'danger', 'data-action': 'delete', on: { click: async () => {
            await after(await api('custom/delete', {}, { target, port, key: item.key }), item.key + ' deleted.');
          } } }, 'Delete'))));
    }),
    el('tr', { id: 'custom-new' }, el('td', {}, key), el('td', {}, type), el('td', {}, value, newFile),
      el('td', {}, el('button', { id: 'custom-add', class: 'primary', on: { click: async () => {
        await after(await api('custom/set', {}, { target, port, key: key.value, type: type.value, value: value.value }), key.value + ' added.');
      } } }, 'Add')))));
}

)QLXJS"
    R"QLXJS(async function showData(target) {
  frame('Export and apply', target);
  const exported = el('pre', { id: 'export' }, '');
  const save = el('span');
  // The export as `qlx export` prints it, shown afresh after every change made here.
  const refresh = async () => {
    const reply = await api('export', { target });
    if (!reply.ok) { exported.textContent = ''; return say(reply.error, 'error'); }
    exported.textContent = reply.text;
    const blob = URL.createObjectURL(new Blob([reply.text], { type: 'application/json' }));
    save.replaceChildren(el('a', { href: blob, download: 'qlx-configuration.json' }, 'Save as a file'));
  };
  const exportButton = el('button', { id: 'export-button', on: { click: refresh } }, 'Export again');
  const documentText = el('textarea', { id: 'document', 'aria-label': 'configuration document', placeholder: 'Paste a configuration document, or choose a file.' });
  const file = el('input', { type: 'file', id: 'document-file', accept: '.json,application/json', on: { change: async () => {
    if (file.files.length) documentText.value = await file.files[0].text();
  } } });
  const prune = el('input', { type: 'checkbox', id: 'prune' });
  const difference = el('pre', { id: 'difference', hidden: true });
  let shown = null;
  const applyButton = el('button', { id: 'apply-button', class: 'primary', disabled: true, on: { click: async () => {
    const reply = await api('apply', {}, { target, document: shown.document, prune: shown.prune, force: shown.force, expect: shown.difference });
    applyButton.disabled = true;
    await refresh();
    if (!reply.ok) return say(reply.error, 'error');
    say(reply.changed ? 'Applied: the target now matches the document.' : 'Nothing had to change.', 'info');
  } } }, 'Apply these changes');
  const anyway = el('button', { id: 'diff-anyway', class: 'anyway', hidden: true, on: { click: () => showDifference(true) } }, 'Store anyway');
  // With `force`, values that the capability file refuses are planned all the same.
  const showDifference = async (force) => {
    say('', '');
    applyButton.disabled = true;
    anyway.hidden = true;
    const body = { target, document: documentText.value, prune: prune.checked, force };
    const reply = await api('diff', {}, body);
    difference.hidden = false;
    difference.textContent = reply.difference !== undefined ? reply.difference : '';
    if (!reply.ok) {
      anyway.hidden = reply.status !== 7 || force;
      return say(reply.error, 'error');
    }
    shown = Object.assign(body, { difference: reply.difference });
    applyButton.disabled = reply.status !== 8;
    difference.scrollIntoView({ block: 'nearest' });
  };
  const diffButton = el('button', { id: 'diff-button', on: { click: () => showDifference(false) } }, 'Show the difference');
  main.append(el('h2', {}, 'Export'), el('div', { class: 'row' }, exportButton, save), exported,
    el('h2', {}, 'Apply a document'),
    el('p', { class: 'hint' }, 'The difference is shown first; nothing changes until you apply it.'),
    el('div', { class: 'row' }, file, el('label', {}, prune, ' also remove what the document does not name')),
    documentText, el('div', { class: 'row' }, diffButton, anyway, applyButton), difference);
  await refresh();
}

// The changes the target keeps, newest first (as `qlx history` lists them); each one rolled back
// after the difference it would make is shown.
)QLXJS"
    R"QLXJS(async function showHistory(target) {
  frame('History', target);
  const difference = el('pre', { id: 'rollback-difference', hidden: true });
  const rollButton = el('button', { id: 'rollback-button', class: 'primary', disabled: true }, 'Roll back');
  const list = el('div', { id: 'history-list' });
  let shown = null;
  const refresh = async () => {
    const reply = await api('history', { target });
    if (!reply.ok) { list.replaceChildren(); return say(reply.error, 'error'); }
    const changes = reply.data.changes;
    if (!changes.length) { list.replaceChildren(el('p', { id: 'history-empty' }, reply.text.trim())); return; }
    list.replaceChildren(el('table', { id: 'history' },
      el('thead', {}, el('tr', {}, ...['N', 'time', 'account', 'changes', 'ports', ''].map(h => el('th', {}, h)))),
      el('tbody', {}, ...changes.map(c => el('tr', { 'data-number': String(c.number) },
        el('td', {}, String(c.number)), el('td', {}, c.time), el('td', {}, c.account), el('td', {}, String(c.changes)),
        el('td', {}, c.ports.join(' ')),
        el('td', {}, el('button', { 'data-action': 'rollback-diff', on: { click: () => showDifference(c.number) } }, 'Show the difference')))))));
  };
  const showDifference = async (number) => {
    say('', '');
    rollButton.disabled = true;
    const reply = await api('rollback/diff', {}, { target, number: String(number) });
    difference.hidden = false;
    difference.textContent = reply.difference !== undefined ? reply.difference : '';
    if (!reply.ok) return say(reply.error, 'error');
    shown = { target, number: String(number), expect: reply.difference };
    rollButton.textContent = 'Roll back change ' + number;
    rollButton.disabled = reply.status !== 8;
    if (reply.status !== 8) say('Rolling back change ' + number + ' changes nothing.', 'info');
  };
  rollButton.addEventListener('click', async () => {
    rollButton.disabled = true;
    const reply = await api('rollback', {}, shown);
    await refresh();
    if (!reply.ok) return say(reply.error, 'error');
    say('Rolled back: the target holds again what change ' + shown.number + ' replaced.', 'info');
  });
  main.append(el('p', { class: 'hint' }, 'Each change an apply or a rollback made keeps what it replaced (the last 10). The difference is shown first; nothing changes until you roll back.'),
    list, el('div', { class: 'row' }, rollButton), difference);
  await refresh();
}

// Every target side by side: per port and setting (or custom value) the value on each target,
// the rows that differ marked, and one action that makes the others match a chosen target.
)QLXJS"
    R"QLXJS(async function showCompare() {
  frame('Compare the targets');
  const reply = await api('compare');
  if (!reply.ok) return say(reply.error, 'error');
  const columns = reply.targets;
  const documents = columns.map(c => c.ok ? JSON.parse(c.text) : null);
  const rows = new Map();
  documents.forEach((doc, i) => {
    if (!doc) return;
    for (const [port, item] of Object.entries(doc.ports || {})) {
      const add = (kind, name, value) => {
        const id = port + '\u0000' + kind + '\u0000' + name;
        if (!rows.has(id)) rows.set(id, { port, kind, name, values: new Map() });
        rows.get(id).values.set(i, value);
      };
      add('port', '', 'present');
      for (const [name, value] of Object.entries(item.settings || {})) {
        const valueName = ((reply.names || {})[name] || {})[String(value)];
        const unit = (reply.units || {})[name];
        add('setting', name, String(value) + (valueName ? ' (' + valueName + ')' : '') + (unit ? ' ' + unit : ''));
      }
      for (const [key, value] of Object.entries(item.custom || {})) add('custom', key, value.type + ' ' + value.value);
    }
  });
  const readable = columns.map((c, i) => i).filter(i => documents[i]);
  const cell = (row, i) => {
    if (!documents[i]) return '';
    if (row.values.has(i)) return row.values.get(i);
    const portHere = (documents[i].ports || {})[row.port] !== undefined;
    if (row.kind === 'port') return 'absent';
    if (!portHere) return 'no port';
    return row.kind === 'setting' ? '(default)' : '(none)';
  };
  const sorted = Array.from(rows.values()).sort((a, b) => a.port < b.port ? -1 : a.port > b.port ? 1 :
    (a.kind === 'port' ? -1 : b.kind === 'port' ? 1 : (a.kind + a.name < b.kind + b.name ? -1 : 1)));
  let differing = 0;
  const differences = el('div', { id: 'match-plan', class: 'diffs' });
  const head = el('tr', {}, el('th', {}, 'Port'), el('th', {}, 'Setting'),
    columns.map((c, i) => el('th', { class: 'target', 'data-target': c.target }, targetLabel(c.target),
      c.ok && columns.length > 1 ? el('div', {}, el('button', { 'data-action': 'match', on: { click: () => planMatch(i) } }, 'Make the others match this')) : null)));
  const body = sorted.map(row => {
    const values = columns.map((c, i) => cell(row, i));
    const differs = new Set(readable.map(i => values[i])).size > 1;
    if (differs) differing++;
    return el('tr', { 'data-port': row.port, 'data-name': row.kind === 'port' ? '' : row.kind + ':' + row.name, class: differs ? 'differs' : null },
      el('td', {}, row.port), el('td', {}, row.kind === 'port' ? '' : (row.kind === 'custom' ? 'custom ' : '') + row.name),
      columns.map((c, i) => el('td', { class: 'value' + (differs ? ' differs' : ''), 'data-target': c.target }, c.ok ? values[i] : '')));
  });
  main.append(el('p', { id: 'compare-summary' }, differing ? differing + ' row' + (differing > 1 ? 's differ' : ' differs') + ' (marked).' : 'The targets hold the same configuration.'));
  const unreadable = columns.filter(c => !c.ok);
  if (unreadable.length) main.append(el('div', { class: 'hint' }, unreadable.map(c => el('div', {}, targetLabel(c.target) + ': ' + c.error))));
  main.append(el('table', { id: 'compare' }, head, body), differences);

  // The difference each other target would see, shown before anything is changed.
  // With `force`, values that a target's capability file refuses are stored all the same.
  async function planMatch(source, force) {
    say('', '');
    const plans = [];
    let refused = false;
    differences.replaceChildren(el('h2', {}, 'Make the others match ' + targetLabel(columns[source].target)));
    for (const i of readable) {
      if (i === source) continue;
      const body = { target: columns[i].target, document: columns[source].text, prune: true, force: !!force };
      const reply = await api('diff', {}, body);
      differences.append(el('h3', {}, targetLabel(columns[i].target)), el('pre', { 'data-target': columns[i].target }, reply.ok ? reply.difference : reply.error));
      if (reply.ok && reply.status === 8) plans.push(Object.assign(body, { expect: reply.difference }));
      if (reply.status === 7) refused = true;
    }
    if (refused) {
      differences.append(el('p', {}, 'A target refuses some of these values, so nothing would change there. ',
        el('button', { class: 'anyway', 'data-action': 'force', on: { click: () => planMatch(source, true) } }, 'Store anyway')));
      return;
    }
    if (!plans.length) { differences.append(el('p', {}, 'Nothing has to change.')); return; }
    differences.append(el('button', { id: 'match-apply', class: 'primary', on: { click: async () => {
      const failures = [];
      for (const plan of plans) {
        const done = await api('apply', {}, plan);
        if (!done.ok) failures.push(targetLabel(plan.target) + ': ' + done.error);
      }
      await showCompare();
      if (failures.length) return say(failures.join('\n'), 'error');
      say('Applied: ' + plans.length + ' target' + (plans.length > 1 ? 's now match ' : ' now matches ') + targetLabel(columns[source].target) + '.', 'info');
    } } }, 'Apply these changes'));
  }
}

async function render() {
  say('', '');
  let parts;
  try {
    parts = location.hash.replace(/^#/, '').split('/').map(decodeURIComponent);
  } catch (e) {
    parts = null;
  }
  const known = parts && ((parts[0] === 'port' && parts.length === 3) || (parts[0] === 'ports' && parts.length === 2) ||
    (parts[0] === 'data' && parts.length === 2) || (parts[0] === 'history' && parts.length === 2) || (parts.length === 1 && ['', 'targets', 'compare'].includes(parts[0])));
  if (!known || (parts.length > 1 && !targets.includes(parts[1]))) {
    return showPorts(targets[0], 'The address ' + location.hash + ' names no page of this console; here are the ports of ' + targetLabel(targets[0]) + '.');
  }
  if (parts[0] === 'port') return showPort(parts[1], parts[2]);
  if (parts[0] === 'ports') return showPorts(parts[1]);
  if (parts[0] === 'data') return showData(parts[1]);
  if (parts[0] === 'history') return showHistory(parts[1]);
  if (parts[0] === 'compare') return showCompare();
  if (parts[0] === 'targets' || targets.length > 1) return showTargets();
  return showPorts(targets[0]);
}

// Changes made elsewhere (the command line, another console) while a view is open: a long poll
// of the shown target's state; a change shows the view afresh with the changed rows marked.
function shownTarget() {
  const parts = location.hash.replace(/^#/, '').split('/');
  try { return parts.length > 1 && targets.includes(decodeURIComponent(parts[1])) ? decodeURIComponent(parts[1]) : targets[0]; } catch (e) { return targets[0]; }
}

let watching = null;
function changeWords(c) {
  const what = c.setting || c.key;
  const after = c.after && typeof c.after === 'object' ? c.after.value : c.after;
  return c.port + (what ? ' ' + what : '') + ': ' + c.action + (after !== undefined && after !== null ? ' ' + after : '');
}

function markChanges(changes) {
  const parts = location.hash.replace(/^#/, '').split('/').map(p => { try { return decodeURIComponent(p); } catch (e) { return p; } });
  for (const c of changes) {
    let rows = [];
    if (parts[0] === 'port' && parts[2] === c.port) {
      rows = c.setting ? main.querySelectorAll('tr[data-setting]') : main.querySelectorAll('tr[data-key]');
      rows = Array.from(rows).filter(r => r.dataset.setting === c.setting || (c.key !== undefined && r.dataset.key === c.key));
    } else {
      rows = Array.from(main.querySelectorAll('tr[data-port]')).filter(r => r.dataset.port === c.port);
    }
    for (const row of rows) row.classList.add('changed');
  }
}

async function watchChanges() {
  let target = null, version = 0;
  for (;;) {
    if (target !== shownTarget()) { target = shownTarget(); version = 0; }
    watching = new AbortController();
    const reply = await api('watch', { target, since: version }, undefined, watching.signal);
    if (target !== shownTarget() || watching.signal.aborted) continue;
    if (!reply.ok) { await new Promise(done => setTimeout(done, 5000)); continue; }
    const before = version;
    version = reply.version;
    // A change of this page still waiting for its answer is noted first, so that it is known
    // for its own; what this page changed it has shown already.
    while (changing.length) await Promise.allSettled(changing);
    const foreign = before === 0 ? [] : foreignSteps(target, reply.changes);
    if (before !== 0 && (foreign.length || reply.reload)) {
      const editing = document.activeElement && main.contains(document.activeElement) && ['INPUT', 'SELECT'].includes(document.activeElement.tagName);
      if (!editing) await render();
      markChanges(foreign);
      say('Changed elsewhere: ' + (foreign.length ? foreign.map(changeWords).join('; ') : 'the configuration') + (editing ? ' (shown once you leave the field you edit)' : '') + '.', 'info');
    }
    // Every place for a waiting poll is taken (other pages of this console), or the target has
    // not been read yet: asked again shortly, so a change still shows within about a second.
    if (reply.busy || version === 0) await new Promise(done => setTimeout(done, 1000));
  }
}

(async () => {
  const info = await api('info');
  if (!info.ok) { main.replaceChildren(); return say(info.error, 'error'); }
  targets = info.targets;
  window.addEventListener('hashchange', () => { if (watching) watching.abort(); render(); });
  render();
  watchChanges();
})();
)QLXJS";

}  // namespace

// Builds a new string on each call, while the script and the style are handed out by reference to
// one kept copy. The text is the same for every caller: it names no target and holds no session.
// The script finds both out in the browser, the targets through its `info` call and the session
// from the local storage that `StartScript` filled. A browser that never ran the start script
// therefore still gets this page drawn, but its calls carry an empty token.
std::string PageHtml() { return kHtml; }

// Makes the page that hands a session to the browser. The session travels as the `data-session`
// attribute of the root element, and the script the page loads reads it from there, so that script
// can be one constant text for all sessions. For the session `ab12` the root element reads `<html
// lang="en" data-session="ab12">`. The session is placed in the attribute as it is, without
// escaping, so the caller must pass text free of double quotes and ampersands: a quote would end
// the attribute early, and an ampersand could begin a character reference and change the value
// that is read back.
std::string StartHtml(const std::string& session) {
  // The literals after `session` have no `+` between them: the compiler joins them into one, so
  // only two additions run, and the first yields a `std::string` because `session` is one. A `+`
  // between two bare literals would not compile. The ellipsis in the visible line is not ASCII,
  // which is why the page declares its charset. The paragraph shows only until the script moves on
  // to the console, and stays if the script does not run.
  return "<!doctype html>\n<html lang=\"en\" data-session=\"" + session +
         "\">\n<meta charset=\"utf-8\">\n<title>qlx console</title>\n<link rel=\"icon\" href=\"data:,\">\n"
         "<p>Opening the console…</p>\n<script src=\"/start.js\"></script>\n</html>\n";
}

// Completes the hand-over that `StartHtml` begins. The session must be stored before the move to
// `/`, because the console's script reads it from there for every call and sends it as
// `X-Qlx-Token`: `ab12` in the attribute becomes `ab12` in the storage and then in the header. The
// storage key must be spelled as in `api()` in `kScript`, else the token sent is empty. Local
// storage belongs to one scheme, host and port and is shared by its tabs, so a later start page on
// the same origin replaces the session, and console pages already open use the new one from their
// next call.
const std::string& StartScript() {
  // The start address is replaced in the history: its code is spent.
  static const std::string script =
      "'use strict';\n"
      "localStorage.setItem('qlx-console-session', document.documentElement.dataset.session);\n"
      "location.replace('/');\n";
  // The reference stays good until the statics are destroyed at the end of the process, so a
  // caller may keep it across requests. The string is const and nothing writes to it after its
  // construction, so several threads may read it at once without a lock.
  return script;
}

// Once loaded, the script asks `info` for the targets, since `render()` checks the hash against
// them, and then draws the view and starts the endless loop of `watchChanges()`. The first reply
// for a target only sets the version to compare with; later ones redraw the view when they hold
// steps that `ownSteps` does not explain. Saving 9600 notes `9600` for ten seconds, so that step,
// once reported, is dropped, while 19200 set elsewhere matches nothing and is announced. A changed
// hash aborts the poll, so the loop soon asks for the target now shown. While an input or a select
// has the focus, rows are marked but not redrawn.
const std::string& PageScript() {
  static const std::string script = kScript;
  // What is returned relies on the numbers and fields of the API's replies, so both must change
  // together. In the reply to a difference, `status` 8 means that there is something to change and
  // is the only value that enables the apply or roll back button; 7 means that values were refused
  // and offers "Store anyway", which asks again with `force`. The difference the person saw goes
  // back as `expect` with the apply or the rollback, together with the document, `prune` and
  // `force` it was made from, not with what the fields hold by then.
  return script;
}

// Gives the style sheet that `PageHtml` links as `/app.css`. The text is constant, so what varies
// between views or targets has to be expressed by the classes and ids that the script sets, not by
// changing the style for a request.
const std::string& PageStyle() {
  // The array is copied into the string on the first call only. Since C++11 the language makes
  // other threads that arrive during this first call wait until the string is complete, so
  // concurrent first requests need no lock of their own and none sees a half-built text.
  static const std::string style = kStyle;
  // A caller that needs a changed text must copy it first: every call returns this same object.
  return style;
}

}  // namespace qlx::tool
