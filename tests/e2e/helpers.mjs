// Starting the real binary for browser and process tests.
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export const BIN = process.env.QUILLBROOK_BIN;
if (!BIN) throw new Error('QUILLBROOK_BIN must name the built quillbrook binary');

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A resource folder made of the built templates and static files plus extra static files.
export function resourceDirWith(extraStatic) {
  const dir = tempDir('qb-res-');
  const built = dirname(BIN);
  cpSync(join(built, 'templates'), join(dir, 'templates'), { recursive: true });
  cpSync(join(built, 'static'), join(dir, 'static'), { recursive: true });
  for (const [name, source] of Object.entries(extraStatic ?? {})) cpSync(source, join(dir, 'static', name));
  return dir;
}

// Starts the binary headless and resolves once it has printed where it serves.
export function startQuillbrook(env = {}) {
  const dataDir = tempDir('qb-data-');
  const child = spawn(BIN, [], {
    env: { ...process.env, QUILLBROOK_HEADLESS: '1', QUILLBROOK_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const serving = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = stdout.match(/^Quillbrook is serving at (http:\/\/127\.0\.0\.1:(\d+))\n/m);
      if (m) resolve({ url: m[1], port: Number(m[2]) });
    });
    exited.then(({ code, signal }) =>
      reject(new Error(`quillbrook exited (${code ?? signal}) before serving:\n${stderr}`)));
  });
  return {
    child, dataDir, serving, exited,
    output: () => ({ stdout, stderr }),
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const result = await exited;
      rmSync(dataDir, { recursive: true, force: true });
      return result;
    },
  };
}

// Polls `check` until it answers true; gives up after a generous safety limit.
export async function eventually(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`gave up waiting for ${what}`);
}
