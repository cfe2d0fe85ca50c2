// One HTTP request of the pages to an outside service, bounded as a whole: the answer's head and
// the part of its body the caller reads must both arrive within the bound, or the request is
// aborted. fetch() itself settles once the head is in; a service that then stalls in the middle
// of the body would otherwise hold whatever waits on the answer (a fallback, a failure text, a
// button) for good.

// The rejection of a request that ran out of time; its message is the text the pages show.
export class FetchTimeoutError extends Error {
  constructor(ms) {
    super(`${ms / 1000} 秒内没有收到完整响应`);
    this.name = 'FetchTimeoutError';
  }
}

// Resolves {status, ok, headers, body} once `read(res)` has resolved, body being what it resolved
// to (by default the body's text; a reader that skips the body suits an answer whose status is
// all that counts). Rejects with the network error, the reader's error, or a FetchTimeoutError
// when `ms` pass first. Nothing of the request outlives the call: what the reader left unread is
// let go, and the timer is cleared on every path.
// opts: {read(res), fetch, timers: {setTimeout, clearTimeout}}; fetch and timers default to the
// page's own, looked up at each call.
export async function fetchWithTimeout(url, init, ms, opts = {}) {
  const timers = opts.timers || globalThis;
  const doFetch = opts.fetch || globalThis.fetch;
  const read = opts.read || ((res) => res.text());
  const ctl = new AbortController();
  let timer = null;
  const expiry = new Promise((_, reject) => {
    timer = timers.setTimeout(() => {
      timer = null;
      reject(new FetchTimeoutError(ms));
      ctl.abort();
    }, ms);
  });
  const answer = (async () => {
    const res = await doFetch(url, { ...init, signal: ctl.signal });
    const body = await read(res);
    return { status: res.status, ok: res.ok, headers: res.headers, body };
  })();
  // Once the time is up, the aborted request's own failure has no one left to tell.
  answer.catch(() => {});
  try {
    return await Promise.race([answer, expiry]);
  } finally {
    if (timer !== null) timers.clearTimeout(timer);
    ctl.abort();
  }
}
