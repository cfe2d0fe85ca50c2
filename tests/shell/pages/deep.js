// Window "deep": arguments nested too deep to walk are refused with the usual text, whichever way
// they reach the bridge, and never end the program. Its own window, as a call sent straight
// through the web channel transport announces a document of its own.

const nested = (levels) => '{"a":'.repeat(levels) + '1' + '}'.repeat(levels);

// A call sent straight through Qt's web channel transport, as the page bridge would send it but
// past the page's own JSON.stringify, which gives out long before such depths. Answers the
// bridge's answer: {ok, payload}.
function rawCall(name, argsText) {
  const transport = qt.webChannelTransport;
  const doc = `deep-${Math.random()}`;
  const passOn = transport.onmessage;
  return new Promise((resolve) => {
    transport.onmessage = (message) => {
      const m = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (m.type === 10 && m.id === 'deep-init') {
        // The method's index, as the web channel's own client learns it.
        const call = m.data.shellBridge.methods.find(([method]) => method === 'call')[1];
        transport.send(JSON.stringify({ type: 6, object: 'shellBridge', method: call, id: 'deep-call',
                                        args: [1, doc, 'invoke', name, argsText, []] }));
        return;
      }
      if (m.type === 10 && m.id === 'deep-call') return;
      if (m.type === 1 && Array.isArray(m.args) && m.args[0] === doc) {
        transport.onmessage = passOn;
        resolve({ ok: m.args[2], payload: m.args[3] });
        return;
      }
      passOn(message);
    };
    transport.send(JSON.stringify({ type: 3, id: 'deep-init' }));
  });
}

(async () => {
  try {
    const shallow = JSON.parse(nested(1000));
    let o = await outcome(shell.invoke('echo', shallow));
    await check('arguments nested 1,000 deep reach the command', 'resolved' in o && same(o.resolved, shallow),
      'rejected' in o ? o.rejected : '');
    o = await outcome(shell.invoke('echo', JSON.parse(nested(10000))));
    await check('a call nested 10,000 deep is refused',
      typeof o.rejected === 'string' && o.rejected.startsWith('invalid arguments: '), JSON.stringify(o));
    for (const levels of [1001, 100000]) {
      const raw = await rawCall('echo', nested(levels));
      await check(`arguments nested ${levels} deep past the page's bridge are refused`,
        raw.ok === false && raw.payload.startsWith('invalid arguments: '), JSON.stringify(raw).slice(0, 200));
    }
  } catch (e) {
    await check('the deep window ran to the end', false, e && e.stack ? e.stack : e);
  }
  await shell.invoke('set_flag', { name: 'deep-done' });
})();
