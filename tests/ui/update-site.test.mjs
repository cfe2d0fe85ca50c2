// The local signaling service standing in for the update site: /update.json as given at start
// (in-process or through the command line), and 404 while none was given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startSignaling } from '../../tools/signaling/server.mjs';

const SERVER = fileURLToPath(new URL('../../tools/signaling/server.mjs', import.meta.url));

test('in process: 404 without a manifest, then the body, type, status and delay given', async () => {
  const service = await startSignaling({ port: 0 });
  try {
    const url = `${service.url}/update.json`;
    assert.equal((await fetch(url)).status, 404);

    service.setUpdate({ body: '{"version":"1.2.0"}' });
    let res = await fetch(url);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^application\/json/);
    assert.deepEqual(await res.json(), { version: '1.2.0' });

    service.setUpdate({ body: '<html></html>', contentType: 'text/html', status: 200 });
    res = await fetch(url);
    assert.equal(res.headers.get('content-type'), 'text/html');
    assert.equal(await res.text(), '<html></html>');

    service.setUpdate({ body: '{}', status: 503, delayMs: 300 });
    const t0 = Date.now();
    res = await fetch(url);
    assert.equal(res.status, 503);
    assert.ok(Date.now() - t0 >= 300, 'answered before its delay');
    assert.equal(service.journal.filter({ endpoint: 'update' }).length, 4);
  } finally {
    await service.close();
  }
});

// Runs the service as the run command does; resolves {port, child} once it listens, or
// {code, stderr} when it ends first.
function runService(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let out = '';
  let err = '';
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening 127\.0\.0\.1:(\d+)$/m.exec(out);
      if (m) resolve({ port: Number(m[1]), child });
    });
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => resolve({ code, stderr: err }));
  });
}

test('command line: --update-json FILE or TESSARIN_UPDATE_JSON; an unreadable file stops the start', async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'update-site-'));
  try {
    const file = path.join(dir, 'update.json');
    await writeFile(file, '{"version":"3.0.0","notes":"说明"}');
    for (const [args, env] of [[['--update-json', file], {}], [[], { TESSARIN_UPDATE_JSON: file }]]) {
      const s = await runService(args, env);
      assert.ok(s.port, `did not start: ${s.stderr}`);
      try {
        assert.deepEqual(await (await fetch(`http://127.0.0.1:${s.port}/update.json`)).json(), { version: '3.0.0', notes: '说明' });
      } finally {
        s.child.kill();
      }
    }
    const bad = await runService(['--update-json', path.join(dir, 'missing.json')]);
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /cannot read/);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
