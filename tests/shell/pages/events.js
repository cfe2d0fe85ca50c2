// Window "settings": answers every ping with a pong.
(async () => {
  await shell.event.listen('ping', (e) => shell.event.emit('pong', { from: 'settings', n: e.payload.n }));
  await shell.event.emit('events-ready', null);
})();
