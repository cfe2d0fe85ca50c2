// Measures the page bridge from inside a page and reports each figure to the bench program.
const MESSAGE = 512 * 1024;
const pageNow = () => performance.timeOrigin + performance.now(); // epoch milliseconds
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => quantile(xs, 0.5);
const report = (name, values) => shell.invoke('report', { name, values });

// native clock - page clock, from the round trip with the smallest delay
async function clockOffset() {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 100; i++) {
    const t0 = pageNow();
    const native = await shell.invoke('now');
    const t1 = pageNow();
    if (t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: native - (t0 + t1) / 2 };
  }
  return best;
}

// A channel whose frames carry the native send time (epoch ns, little-endian) in their first
// 8 bytes; records latency and bytes.
function timedChannel(offset) {
  const state = { bytes: 0, count: 0, latencies: [], last: 0, waiters: [] };
  state.channel = new shell.Channel((frame) => {
    const now = pageNow();
    const sent = Number(new DataView(frame.buffer).getBigUint64(0, true)) / 1e6;
    state.latencies.push(now + offset - sent);
    state.bytes += frame.length;
    state.count += 1;
    state.last = now;
    state.waiters = state.waiters.filter((w) => !(state.count >= w.count && (w.resolve(), true)));
  });
  state.until = (count) => new Promise((resolve) => {
    if (state.count >= count) resolve();
    else state.waiters.push({ count, resolve });
  });
  state.reset = () => {
    state.bytes = 0;
    state.count = 0;
    state.latencies = [];
  };
  return state;
}

async function channelThroughput(offset) {
  const c = timedChannel(offset);
  await shell.invoke('burst', { ch: c.channel, count: 20, size: MESSAGE }); // warm-up
  await c.until(20);
  const rounds = [];
  for (let r = 0; r < 3; r++) {
    c.reset();
    const count = 400;
    const t0 = pageNow();
    shell.invoke('burst', { ch: c.channel, count, size: MESSAGE });
    await c.until(count);
    rounds.push((c.bytes / 1e6) / ((c.last - t0) / 1000));
  }
  await report('channel_throughput_MBps', rounds);

  for (const [rate, size] of [[200, MESSAGE], [30, MESSAGE], [30, 65536], [30, 1024], [200, 1024]]) {
    c.reset();
    const count = rate * 3;
    await shell.invoke('paced', { ch: c.channel, count, size, rate });
    await c.until(count);
    await report(`channel_latency_ms_${size}B_at_${rate}_per_s`, {
      median: median(c.latencies),
      p99: quantile(c.latencies, 0.99),
      MBps: (rate * size) / 1e6,
    });
  }
  return median(rounds);
}

// The same bytes as base64 text in events, the way a JSON-only bridge would carry them.
async function base64Throughput() {
  let count = 0;
  let bytes = 0;
  let last = 0;
  let done = null;
  const target = 60;
  const unlisten = await shell.event.listen('b64', (e) => {
    const text = atob(e.payload);
    const frame = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) frame[i] = text.charCodeAt(i);
    bytes += frame.length;
    count += 1;
    last = pageNow();
    if (count === target && done) done();
  });
  const finished = new Promise((resolve) => (done = resolve));
  const t0 = pageNow();
  await shell.invoke('b64_burst', { count: target, size: MESSAGE });
  await finished;
  unlisten();
  const mbps = (bytes / 1e6) / ((last - t0) / 1000);
  await report('base64_event_throughput_MBps', [mbps]);
  return mbps;
}

async function invokeRoundTrip() {
  for (let i = 0; i < 200; i++) await shell.invoke('noop'); // warm-up
  const invokes = [];
  for (let i = 0; i < 3000; i++) {
    const t0 = performance.now();
    await shell.invoke('noop');
    invokes.push((performance.now() - t0) * 1000);
  }
  // Page clocks are coarse (about 100 µs), so local round trips are timed in batches.
  const batch = 1000;
  const local = [];
  for (let s = 0; s < 300; s++) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) await new Promise((resolve) => resolve(i));
    local.push(((performance.now() - t0) * 1000) / batch);
  }
  await report('invoke_round_trip_us', { median: median(invokes), p99: quantile(invokes, 0.99) });
  await report('local_promise_round_trip_us', { median: median(local), p99: quantile(local, 0.99) });
  await report('invoke_to_local_promise_ratio', { median: median(invokes) / median(local) });
}

(async () => {
  try {
    const { offset, rtt } = await clockOffset();
    await report('clock_calibration_rtt_ms', [rtt]);
    const channel = await channelThroughput(offset);
    const base64 = await base64Throughput();
    await report('channel_to_base64_event_throughput_ratio', [channel / base64]);
    await invokeRoundTrip();
  } catch (e) {
    await report('error', [String(e && e.stack ? e.stack : e)]);
  }
  await shell.invoke('done');
})();
