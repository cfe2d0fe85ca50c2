// The main test page (window "main"): runs the checks in order, then tells the harness it is done.

// Made before the web channel can be ready: the bridge must queue it.
const early = shell.invoke('echo', { early: true });

async function invokeChecks() {
  check('a call made before the bridge is ready is queued', same(await early, { early: true }));
  const value = { a: 1, s: '中文', list: [1, 2], nested: { b: null } };
  check('invoke resolves with the command result', same(await shell.invoke('echo', value), value));
  let o = await outcome(shell.invoke('fail', { text: '错误：boom' }));
  check('invoke rejects with the plain error text', o.rejected === '错误：boom', JSON.stringify(o));
  check('an answer from a task thread arrives', same(await shell.invoke('async_echo', { x: 2 }), { x: 2 }));
  for (const name of ['no_such_command', 'Echo', 'echo ']) {
    o = await outcome(shell.invoke(name, {}));
    check(`unknown command "${name}" rejects`, typeof o.rejected === 'string' && o.rejected.includes('not found'), JSON.stringify(o));
  }
  o = await outcome(shell.invoke('drop', {}));
  check('a command dropped without an answer rejects', typeof o.rejected === 'string', JSON.stringify(o));
  check('only the first answer counts', (await shell.invoke('twice')) === 1);
  check('typed arrays travel as arrays of numbers',
    same(await shell.invoke('echo', { data: new Uint8Array([1, 2, 255]) }), { data: [1, 2, 255] }));
  check('the command sees the calling window', (await shell.invoke('whoami')) === 'main');

  // Calls made at once and answered out of their order (at once, from a task thread, after a
  // timer, refused before they leave the page): each answer must reach its own call, and a
  // failure only its own.
  const together = await Promise.all([
    outcome(shell.invoke('echo', { n: 1 })),
    outcome(shell.invoke('fail', { text: 'only this one' })),
    outcome(shell.invoke('async_echo', { n: 3 })),
    outcome(shell.invoke('late_echo', { value: { n: 4 }, ms: 50 })),
    outcome(shell.invoke('echo', { n: 5 })),
    outcome(shell.op('nope:nope', {})),
    outcome(shell.invoke('echo', { n: 7 })),
    outcome(shell.invoke('echo', { bad: 1n })),
    outcome(shell.invoke('echo', { n: 9 })),
  ]);
  const expected = [1, null, 3, 4, 5, null, 7, null, 9];
  check('calls made together each get their own answer',
    expected.every((n, i) => (n === null ? typeof together[i].rejected === 'string' : same(together[i], { resolved: { n } }))) &&
      together[1].rejected === 'only this one' && together[5].rejected.includes('not found') &&
      together[7].rejected.startsWith('invalid arguments'),
    JSON.stringify(together, (k, v) => (typeof v === 'bigint' ? String(v) : v)));
  const many = await Promise.all(Array.from({ length: 200 }, (_, i) => shell.invoke(i % 2 ? 'echo' : 'async_echo', { i })));
  check('two hundred calls made together all come back to their callers', many.every((v, i) => v.i === i));
}

// Strings of 64 Ki characters and more travel beside the JSON text of a call; the command must
// see them exactly as a short string, wherever they are.
async function longStringChecks() {
  const K = 64 * 1024;
  // JSON escapes, non-ASCII and surrogate pairs, never cut in the middle of one.
  const piece = 'a"\\\n\u0001中文😀é\u2028';
  const long = (n) => piece.repeat(Math.floor(n / piece.length)) + 'x'.repeat(n % piece.length);
  const cases = [
    ['exactly 64 Ki characters', { data: long(K), n: 1 }],
    ['one character under', { data: long(K - 1) }],
    ['nested in arrays and objects, two of them', { list: [1, long(K + 1), { deep: long(3 * K) }], s: 'short', t: true }],
    ['the whole argument', long(K)],
  ];
  for (const [what, value] of cases) {
    const o = await outcome(shell.invoke('echo', value));
    check(`a long string reaches the command unchanged: ${what}`, 'resolved' in o && same(o.resolved, value),
      'rejected' in o ? o.rejected : '');
  }
  const raw = await shell.invoke('raw_length', { data: long(K), list: [long(2 * K)] });
  check('long strings do not travel in the JSON text', raw < 1000, `${raw} characters of text`);
  const o = await outcome(shell.invoke('echo', { a: { __shellBulk: 0 } }));
  check('a placeholder naming a long string not sent is refused',
    typeof o.rejected === 'string' && o.rejected.startsWith('invalid arguments'), JSON.stringify(o));

  await shell.invoke('open_window', { label: 'deep', page: 'deep.html' });
  check('the deep window finished', await until(() => shell.invoke('get_flag', { name: 'deep-done' }), 30000));
}

async function assetChecks() {
  check('the page was served with its query', location.search === '?q=1' && document.getElementById('text').textContent === '测试');
  check('pages are a secure context', window.isSecureContext === true);
  check('browser arguments reach the engine', typeof window.gc === 'function');
  check('pages are UTF-8 HTML', document.characterSet === 'UTF-8' && document.contentType === 'text/html');
  const data = await xhr('data.txt?x=1&y=2');
  check('the query is no part of the asset key', data.ok && data.text === 'hello 世界', JSON.stringify(data));
  check('assets carry a content type', data.ok && data.type.startsWith('text/plain'), data.type);
  check('a missing asset fails', !(await xhr('missing.txt')).ok);
  check('the bare root fails', !(await xhr('/')).ok);
  const frame = document.createElement('iframe');
  frame.src = 'frame.html';
  const loaded = new Promise((resolve) => (frame.onload = resolve));
  document.body.appendChild(frame);
  await loaded;
  check('frames get no bridge', frame.contentWindow.shell === undefined && window.shell !== undefined);
  const before = await shell.invoke('shown_windows');
  const opened = window.open('frame.html');
  await sleep(300);
  check('pages open no new windows', (await shell.invoke('shown_windows')) === before && (!opened || opened.closed !== false),
    `${before} windows before, ${await shell.invoke('shown_windows')} after`);
}

async function channelChecks() {
  const got = [];
  const channel = new shell.Channel((m) => got.push(m));
  await shell.invoke('channel_burst', { ch: channel, count: 40, slot: 'main' });
  const all = await until(() => got.length >= 40);
  const bad = burstMismatch(got);
  check('a channel delivers every send once, in order, byte-exact', all && got.length === 40 && !bad, bad || `got ${got.length}`);
  check('channel frames are standalone arrays', got.every((m) => m.byteOffset === 0 && m.buffer.byteLength === m.length));

  const probe = await shell.invoke('channel_probe', { ch: channel });
  check('a channel belongs to its own window only',
    probe.own && !probe.other && !probe.bogus && !probe.notAChannel, JSON.stringify(probe));

  location.hash = '#moved';
  await sleep(100);
  got.length = 0;
  await shell.invoke('channel_burst', { ch: channel, count: 3, slot: 'main' });
  check('a channel survives a same-document navigation', (await until(() => got.length === 3, 5000)) && !burstMismatch(got));

  got.length = 0;
  await shell.invoke('channel_burst', { ch: channel, count: 10, slot: 'main', sync: true });
  const batched = await until(() => got.length === 10, 5000);
  check('frames sent together arrive apart, byte-exact', batched && !burstMismatch(got), burstMismatch(got) || `got ${got.length}`);

  location.href = 'https://example.com/';
  await sleep(700);
  check('navigation away from our assets is refused', location.protocol === 'tessarin:');
  got.length = 0;
  await shell.invoke('channel_burst', { ch: channel, count: 2, slot: 'main' });
  check('a channel survives a refused navigation', await until(() => got.length === 2, 5000));

  // A page that cannot keep up: the backlog is bounded, the frames within it still arrive.
  const flooded = [];
  const flood = new shell.Channel((m) => flooded.push(m));
  await sleep(50);
  const result = await shell.invoke('channel_flood', { ch: flood });
  check('a full backlog fails the send at once on the GUI thread',
    result.sent > 100 && result.sent < 200 && result.error.length > 0, JSON.stringify(result));
  check('the frames within the backlog still arrive', await until(() => flooded.length === result.sent, 10000),
    `${flooded.length} of ${result.sent}`);

  // Many channels of one page poll at once.
  const many = Array.from({ length: 12 }, () => ({ got: [] }));
  for (const c of many) c.channel = new shell.Channel((m) => c.got.push(m));
  for (const [i, c] of many.entries()) await shell.invoke('channel_burst', { ch: c.channel, count: 2, slot: `many${i}` });
  check('twelve channels of one page all deliver', await until(() => many.every((c) => c.got.length === 2), 5000));

  // A channel whose window closes.
  await shell.invoke('open_window', { label: 'remote-view-1', page: 'chan.html' });
  check('the channel window closed itself', await until(async () => !(await shell.invoke('has_window', { label: 'remote-view-1' }))));
  const sent = await shell.invoke('slot_send', { slot: 'closing' });
  check('channel send fails after its window closed', sent.ok === false, JSON.stringify(sent));

  // A channel whose page reloads.
  await shell.invoke('open_window', { label: 'remote-view-2', page: 'reload.html' });
  check('the reloading window finished', await until(async () => !(await shell.invoke('has_window', { label: 'remote-view-2' })), 15000));
}

async function eventChecks() {
  const pings = [];
  const pongs = [];
  let ready = false;
  await shell.event.listen('events-ready', () => (ready = true));
  const unlistenPing = await shell.event.listen('ping', (e) => pings.push(e.payload));
  await shell.event.listen('pong', (e) => pongs.push(e.payload));
  await shell.invoke('open_window', { label: 'settings', page: 'events.html' });
  check('an event emitted by another page arrives', await until(() => ready));

  await shell.invoke('emit_from_worker', { event: 'ping', payload: { n: 1 } });
  check('a native emit from a task thread reaches every window',
    await until(() => pings.some((p) => p.n === 1) && pongs.some((p) => p.n === 1)));
  await shell.event.emit('ping', { n: 2 });
  check('a page emit reaches every window, itself included',
    await until(() => pings.some((p) => p.n === 2) && pongs.some((p) => p.n === 2)));
  unlistenPing();
  await shell.event.emit('ping', { n: 3 });
  const third = await until(() => pongs.some((p) => p.n === 3));
  await sleep(100);
  check('after unlisten the handler gets nothing', third && !pings.some((p) => p.n === 3));
}

// The harness's engine has a fake capture device; the request still goes through the shell's
// permission handler, which grants the microphone to our own pages.
async function mediaChecks() {
  const o = await outcome(navigator.mediaDevices.getUserMedia({ audio: true, video: false }));
  const tracks = o.resolved ? o.resolved.getTracks() : [];
  check('our own pages may capture the microphone', tracks.length === 1 && tracks[0].kind === 'audio', JSON.stringify(o.rejected && String(o.rejected)));
  for (const t of tracks) t.stop();
}

async function grantChecks() {
  await shell.invoke('open_window', { label: 'intruder', page: 'intruder.html' });
  check('the ungranted window finished', await until(() => shell.invoke('get_flag', { name: 'intruder-done' })));

  const denied = [
    ['store:get', { file: 'settings.json', key: 'k' }],
    ['store:set', { file: 'settings.json', key: 'k', value: 'v' }],
    ['clipboard:write-text', { text: 'x' }],
    ['clipboard:read-text', {}],
    ['opener:open-url', { url: 'https://example.com/' }],
    ['window:minimize', {}],
    ['window:start-dragging', {}],
    ['event:emit-to', { target: 'settings', event: 'ping', payload: null }],
  ];
  for (const [op, args] of denied) {
    const o = await outcome(shell.op(op, args));
    check(`${op} is refused where no grant names it`, refused(o), JSON.stringify(o));
  }
  let o = await outcome(shell.op('nope:nope', {}));
  check('an unknown operation rejects', typeof o.rejected === 'string' && o.rejected.includes('not found'), JSON.stringify(o));
  o = await outcome(shell.op('window:set-fullscreen', {}));
  check('a granted operation with a bad argument rejects', typeof o.rejected === 'string', JSON.stringify(o));
  const granted = await Promise.all([
    outcome(shell.window.setAlwaysOnTop(true)),
    outcome(shell.window.setFullscreen(true)),
    outcome(shell.window.setFullscreen(false)),
    outcome(shell.window.setAlwaysOnTop(false)),
    outcome(shell.window.show()),
  ]);
  check('granted window operations resolve', granted.every((g) => 'resolved' in g), JSON.stringify(granted));

  let saving = shell.dialog.save({ title: '保存文件', defaultPath: 'received.bin', filters: [{ name: 'All', extensions: ['*'] }] });
  await sleep(300);
  const picked = await shell.invoke('answer_save_dialog', {});
  const chosen = await saving;
  check('the save dialog answers the chosen path', chosen === picked, `${chosen} / ${picked}`);
  check('a path from the save dialog is remembered', (await shell.invoke('was_chosen', { path: picked })) === true);
  saving = shell.dialog.save({ title: '保存文件' });
  await sleep(300);
  await shell.invoke('answer_save_dialog', { cancel: true });
  check('a cancelled save dialog answers null', (await saving) === null);

  await shell.window.close();
  check('a close request a listener prevents keeps the window',
    await until(async () => (await shell.invoke('main_close_requests')) === 1) && (await shell.invoke('has_window', { label: 'main' })));
}

(async () => {
  try {
    await invokeChecks();
    await longStringChecks();
    await assetChecks();
    await eventChecks();
    await channelChecks();
    await mediaChecks();
    await grantChecks();
  } catch (e) {
    await check('the main page ran to the end', false, e && e.stack ? e.stack : e);
  }
  await shell.invoke('done');
})();
