// Window "remote-view-2": a channel that works, a reload, then the old channel must be gone.
(async () => {
  const visit = await shell.invoke('reload_visit');
  if (visit === 1) {
    const got = [];
    const channel = new shell.Channel((m) => got.push(m));
    await shell.invoke('channel_burst', { ch: channel, count: 1, slot: 'reload' });
    await check('a channel works before its page reloads', await until(() => got.length === 1));
    // Answered only after the reload: the new document's calls reuse the same call ids, and this
    // answer must not be taken for one of theirs.
    shell.invoke('late_echo', { value: 'old document', ms: 1500 });
    shell.invoke('late_echo', { value: 'old document', ms: 1500 });
    shell.invoke('late_echo', { value: 'old document', ms: 1500 });
    location.reload();
    return;
  }
  const answers = await Promise.all([1, 2, 3, 4, 5].map(() => shell.invoke('late_echo', { value: 'new document', ms: 3000 })));
  await check('answers meant for the page before a reload are dropped', answers.every((a) => a === 'new document'), JSON.stringify(answers));
  const sent = await shell.invoke('slot_send', { slot: 'reload' });
  await check('channel send fails after its page reloaded', sent.ok === false, JSON.stringify(sent));
  await shell.window.close();
})();
