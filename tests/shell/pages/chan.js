// Window "remote-view-1": a channel that works, then the window closes itself.
(async () => {
  const got = [];
  const channel = new shell.Channel((m) => got.push(m));
  await shell.invoke('channel_burst', { ch: channel, count: 1, slot: 'closing' });
  await check('a channel works before its window closes', await until(() => got.length === 1));
  await shell.window.close();
})();
