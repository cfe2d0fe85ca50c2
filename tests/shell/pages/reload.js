// Window "remote-view-2": a channel that works, a reload, then the old channel must be gone.
(async () => {
  const visit = await shell.invoke('reload_visit');
  if (visit === 1) {
    const got = [];
    const channel = new shell.Channel((m) => got.push(m));
    await shell.invoke('channel_burst', { ch: channel, count: 1, slot: 'reload' });
    await check('a channel works before its page reloads', await until(() => got.length === 1));
    location.reload();
    return;
  }
  const sent = await shell.invoke('slot_send', { slot: 'reload' });
  await check('channel send fails after its page reloaded', sent.ok === false, JSON.stringify(sent));
  await shell.window.close();
})();
