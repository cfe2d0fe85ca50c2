// A record of everything the signaling service saw and sent, in order, for tests to read.
// Entries are plain objects: {seq, t, kind: "http" | "http-cut" | "ws", ...}; an "http-cut" entry
// is a caller that let go of its request before the whole answer was sent. Tests match entries
// either with a predicate or with a pattern object whose fields must all be equal (see `matches`).

export function matches(entry, pattern) {
  if (typeof pattern === 'function') return Boolean(pattern(entry));
  for (const [key, want] of Object.entries(pattern ?? {})) {
    if (entry[key] !== want) return false;
  }
  return true;
}

export class Journal {
  #entries = [];
  #seq = 0;
  // Pending waitFor calls: {pattern, resolve, reject, timer}.
  #waiters = new Set();

  add(fields) {
    const entry = { seq: ++this.#seq, t: Date.now(), ...fields };
    this.#entries.push(entry);
    for (const w of [...this.#waiters]) {
      if (!matches(entry, w.pattern)) continue;
      this.#waiters.delete(w);
      clearTimeout(w.timer);
      w.resolve(entry);
    }
    return entry;
  }

  get entries() {
    return this.#entries.slice();
  }

  // The sequence number of the newest entry (0 when none); later entries have larger numbers,
  // also across clear().
  get last() {
    return this.#seq;
  }

  filter(pattern = {}, { since = 0 } = {}) {
    return this.#entries.filter((e) => e.seq > since && matches(e, pattern));
  }

  // Resolves with the first entry after `since` that matches, waiting for a later one when none
  // is recorded yet; rejects once timeoutMs has passed.
  waitFor(pattern, { since = 0, timeoutMs = 5000 } = {}) {
    const found = this.#entries.find((e) => e.seq > since && matches(e, pattern));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pattern, resolve, reject, timer: null };
      w.timer = setTimeout(() => {
        this.#waiters.delete(w);
        const what = typeof pattern === 'function' ? pattern.toString() : JSON.stringify(pattern);
        reject(new Error(`no journal entry matching ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.#waiters.add(w);
    });
  }

  clear() {
    this.#entries = [];
  }

  // Fails every pending wait; used when the service shuts down.
  abandon(reason = 'signaling service closed') {
    for (const w of this.#waiters) {
      clearTimeout(w.timer);
      w.reject(new Error(reason));
    }
    this.#waiters.clear();
  }
}
