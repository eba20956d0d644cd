// The binary in headless mode: prints where it serves, answers, and stops cleanly on a signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startQuillbrook } from './helpers.mjs';

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`serves the landing page and exits 0 on ${signal}`, async () => {
    const app = startQuillbrook();
    try {
      const { url } = await app.serving;
      const res = await fetch(url + '/');
      assert.equal(res.status, 200);
      const body = await res.text();
      assert.match(body, /&copy; 2026 Quillbrook/);
      assert.match(body, /<head><script>/);
    } finally {
      const { code, signal: killedBy } = await app.stop(signal);
      assert.equal(killedBy, null);
      assert.equal(code, 0);
    }
  });
}

test('listens on QUILLBROOK_PORT when it is set', async () => {
  const port = await freePort();
  const app = startQuillbrook({ QUILLBROOK_PORT: String(port) });
  try {
    const serving = await app.serving;
    assert.equal(serving.url, `http://127.0.0.1:${port}`);
    assert.equal((await fetch(serving.url + '/nothing-here')).status, 404);
  } finally {
    assert.equal((await app.stop()).code, 0);
  }
});

test('serves headless by itself when there is no display', async () => {
  const env = { QUILLBROOK_HEADLESS: '', DISPLAY: '', WAYLAND_DISPLAY: '' };
  const app = startQuillbrook(env);
  try {
    const { url } = await app.serving;
    assert.equal((await fetch(url + '/')).status, 200);
  } finally {
    assert.equal((await app.stop()).code, 0);
  }
});

test('a busy QUILLBROOK_PORT ends start-up with an error instead of a silent hang', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const app = startQuillbrook({ QUILLBROOK_PORT: String(blocker.address().port) });
  try {
    await assert.rejects(app.serving, /exited/);
    const { code } = await app.exited;
    assert.notEqual(code, 0);
    assert.match(app.output().stderr, /cannot listen/);
  } finally {
    await app.stop();
    await new Promise((r) => blocker.close(r));
  }
});
