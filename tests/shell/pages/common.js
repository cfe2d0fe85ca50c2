// Helpers shared by the test pages.
const check = (name, ok, detail = '') => shell.invoke('check', { name, ok: !!ok, detail: String(detail) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Deep equality of JSON values; object key order does not matter.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

async function until(predicate, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > end) return false;
    await sleep(10);
  }
  return true;
}

// {resolved: value} or {rejected: reason}
async function outcome(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e };
  }
}

const refused = (o) => typeof o.rejected === 'string' && o.rejected.includes('not allowed');

// The byte pattern the harness sends as burst message i.
const SIZES = [0, 1, 3, 4, 5, 1000, 65536, 524288, 524291, 17];
function burstMismatch(messages) {
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (!(m instanceof Uint8Array)) return `#${i} is not a Uint8Array`;
    if (m.length !== SIZES[i % SIZES.length]) return `#${i} has ${m.length} bytes`;
    for (let j = 0; j < m.length; j++) if (m[j] !== ((i * 7 + j) & 255)) return `#${i} differs at ${j}`;
  }
  return '';
}

function xhr(path) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('GET', path);
    request.onload = () =>
      resolve({ ok: true, text: request.responseText, type: request.getResponseHeader('content-type') });
    request.onerror = () => resolve({ ok: false });
    request.send();
  });
}
