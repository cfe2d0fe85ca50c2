// Window "intruder": a label no grant names. Commands work; shell operations are refused.
(async () => {
  let o = await outcome(shell.window.close());
  await check('an ungranted window may not close itself', refused(o), JSON.stringify(o));
  o = await outcome(shell.event.listen('ping', () => {}));
  await check('an ungranted window may not listen', refused(o), JSON.stringify(o));
  o = await outcome(shell.event.emit('ping', { n: 99 }));
  await check('an ungranted window may not emit', refused(o), JSON.stringify(o));
  await check('commands work from an ungranted window', (await shell.invoke('whoami')) === 'intruder');
  await shell.invoke('set_flag', { name: 'intruder-done' });
})();
