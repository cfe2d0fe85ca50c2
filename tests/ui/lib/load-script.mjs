// Loads a page script of ui/ the way a page does (a classic script on the global object) and
// returns what it published there.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

export function loadUiScript(file, name) {
  const url = new URL(`../../../ui/${file}`, import.meta.url);
  vm.runInThisContext(readFileSync(url, 'utf8'), { filename: url.pathname });
  return globalThis[name];
}
