// Values that reach the pages from outside, read one way everywhere: stored flags, access codes,
// and the text of a failure (bridge rejections are plain strings, browser failures are Errors).

// A page-written setting: absent or empty gives the default, otherwise "true" or "1" is true.
export function readFlag(value, fallback) {
  if (value === null || value === undefined || value === '') return fallback;
  return value === true || value === 'true' || value === '1';
}

export function isAccessCode(code) {
  return /^[0-9]{9}$/.test(String(code ?? ''));
}

export function errorText(e) {
  if (e === null || e === undefined) return '未知错误';
  if (typeof e === 'string') return e;
  if (typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  if (e instanceof Error) return String(e);
  if (typeof e === 'object') {
    try {
      return JSON.stringify(e);
    } catch (_) {
      // a cycle: fall through
    }
  }
  return String(e);
}
