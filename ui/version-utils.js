// Version comparison shared by the main window and the about window.

// True when version `a` is greater than version `b`. Only the first three dotted parts count;
// a missing or non-numeric part counts as 0, so "1.2" equals "1.2.0".
export function versionGreater(a, b) {
  const parts = (v) => String(v ?? '').split('.').map((p) => {
    const n = Number(p);
    return Number.isFinite(n) ? n : 0;
  });
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < 3; i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
