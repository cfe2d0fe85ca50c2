// The pages' modules as a graph: every import names a module of ui/, the imports form no
// circle, and only the bridge wrapper touches the page bridge's commands and events. Reads the
// files the way the bundler does, so a page that would not bundle fails here first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';

const UI = new URL('../../ui/', import.meta.url);
const modules = readdirSync(UI).filter((f) => f.endsWith('.js'));
const source = Object.fromEntries(modules.map((f) => [f, readFileSync(new URL(f, UI), 'utf8')]));

// `import … from './x.js'` and `import './x.js'`, at the start of a line.
function importsOf(text) {
  return [...text.matchAll(/^import\s+(?:[^'"]*?\s+from\s+)?['"]([^'"]+)['"];?$/gms)].map((m) => m[1]);
}

const graph = Object.fromEntries(modules.map((f) => [f, importsOf(source[f])]));

test('every import is a module of ui/ named by its relative path', () => {
  for (const [file, imports] of Object.entries(graph)) {
    for (const spec of imports) {
      assert.match(spec, /^\.\/[a-z0-9-]+\.js$/, `${file} imports ${spec}`);
      assert.ok(modules.includes(spec.slice(2)), `${file} imports ${spec}, which ui/ does not have`);
    }
  }
});

test('the imports form no circle', () => {
  const state = new Map(); // file -> 'open' while on the path, 'done' after
  const path = [];
  const visit = (file) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'open') assert.fail(`import circle: ${[...path.slice(path.indexOf(file)), file].join(' -> ')}`);
    state.set(file, 'open');
    path.push(file);
    for (const spec of graph[file]) visit(spec.slice(2));
    path.pop();
    state.set(file, 'done');
  };
  for (const file of modules) visit(file);
});

test('each page loads one entry module, and only the bridge wrapper calls the bridge directly', () => {
  const pages = readdirSync(UI).filter((f) => f.endsWith('.html'));
  for (const page of pages) {
    const html = readFileSync(new URL(page, UI), 'utf8');
    const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((m) => m[0]);
    assert.equal(scripts.length, 1, `${page}: ${scripts.join(', ')}`);
    assert.match(scripts[0], /type="module"/, page);
  }
  for (const file of modules.filter((f) => f !== 'bridge.js')) {
    assert.doesNotMatch(source[file], /\bshell\.(invoke|event)\b/, `${file} calls the page bridge itself`);
  }
});
