// A clock and timer queue under the test's control. `setTimer`/`clearTimer` are one-shot;
// `timers` has the shape of the page globals (setTimeout, clearTimeout, setInterval,
// clearInterval) for code that takes them as one object.
export function virtualTime() {
  let t = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, at: t + ms, every });
    return id;
  };
  const clear = (id) => {
    timers.delete(id);
  };
  return {
    now: () => t,
    setTimer: (fn, ms) => add(fn, ms, 0),
    clearTimer: clear,
    timers: {
      setTimeout: (fn, ms) => add(fn, ms, 0),
      clearTimeout: clear,
      setInterval: (fn, ms) => add(fn, ms, ms),
      clearInterval: clear,
    },
    advance(ms) {
      const end = t + ms;
      for (;;) {
        const due = [...timers].filter(([, v]) => v.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        t = timer.at;
        if (timer.every > 0) timer.at += timer.every;
        else timers.delete(id);
        timer.fn();
      }
      t = end;
    },
    pendingTimers: () => timers.size,
  };
}
