// The settings and info pages in Chromium against the real binary: changing the base currency,
// refusing a code that is not offered, and the data-folder button (with a stand-in for xdg-open
// that records its arguments instead of opening anything).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, eventually, startQuillbrook, tempDir } from './helpers.mjs';

let browser;
let app;
let url;
let fakeBin;
const shots = process.env.QUILLBROOK_E2E_SHOTS;

before(async () => {
  fakeBin = tempDir('qb-fake-bin-');
  const opener = join(fakeBin, 'xdg-open');
  writeFileSync(opener, '#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "$(dirname "$0")/opened"\n');
  chmodSync(opener, 0o755);
  app = startQuillbrook({ PATH: `${fakeBin}:${process.env.PATH}` });
  ({ url } = await app.serving);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (app) assert.equal((await app.stop()).code, 0);
  rmSync(fakeBin, { recursive: true, force: true });
});

async function newPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  return page;
}

test('changing the base currency saves it and says so', async () => {
  const page = await newPage();
  await page.goto(url + '/settings');
  assert.equal(await page.title(), 'Settings · Quillbrook');
  const options = await page.$$eval('#base_currency option', (os) => os.map((o) => o.value));
  assert.deepEqual(options, ['AUD', 'CAD', 'TWD', 'USD']);
  const current = await page.inputValue('#base_currency');
  const next = current === 'CAD' ? 'TWD' : 'CAD';

  await page.selectOption('#base_currency', next);
  await Promise.all([page.waitForURL(url + '/settings'), page.click('button[type=submit]')]);
  assert.equal(await page.textContent('.flash-text'), `Base currency changed to ${next}. Portfolio reloaded.`);
  assert.equal(await page.inputValue('#base_currency'), next);
  assert.equal(await page.textContent('.settings-current'), next);
  const saved = JSON.parse(readFileSync(join(app.dataDir, 'config.json'), 'utf8'));
  assert.equal(saved.base_currency, next);
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'settings.png'), fullPage: true });
  }

  // A reload shows the message no more.
  await page.reload();
  assert.equal(await page.$('.flash-text'), null);
  await page.close();
});

test('a code that is not offered is refused and nothing changes', async () => {
  const page = await newPage();
  await page.goto(url + '/settings');
  const before = readFileSync(join(app.dataDir, 'config.json'), 'utf8');
  const current = await page.inputValue('#base_currency');
  // As a tampered form would send it.
  await page.$eval('#base_currency option[value="AUD"]', (o) => { o.value = 'EUR'; });
  await page.selectOption('#base_currency', 'EUR');
  await Promise.all([page.waitForURL(url + '/settings'), page.click('button[type=submit]')]);
  assert.equal(await page.textContent('.flash-text'), 'Invalid currency selected.');
  assert.equal(await page.inputValue('#base_currency'), current);
  assert.equal(readFileSync(join(app.dataDir, 'config.json'), 'utf8'), before);
  await page.close();
});

test('the data-folder button opens the folder and stays on the page', async () => {
  const page = await newPage();
  await page.goto(url + '/settings');
  const shown = (await page.textContent('#app-data-dir')).trim();
  assert.equal(shown, app.dataDir);
  await page.click('[data-open-folder]');
  await eventually(async () => (await page.textContent('.settings-folder-status')) === 'Opening the folder\u2026',
    'the status line');
  assert.equal(page.url(), url + '/settings');
  const recorded = join(fakeBin, 'opened');
  await eventually(() => existsSync(recorded) && readFileSync(recorded, 'utf8').endsWith('\n'), 'the opener');
  assert.equal(readFileSync(recorded, 'utf8'), app.dataDir + '\n');
  await page.close();
});

test('the info page is reached from the navigation', async () => {
  const page = await newPage();
  await page.goto(url + '/settings');
  await Promise.all([page.waitForURL(url + '/info'), page.click('nav a[href="/info"]')]);
  assert.equal(await page.textContent('h1'), 'About Quillbrook');
  assert.equal(await page.getAttribute('nav a[href="/info"]', 'aria-current'), 'page');
  if (shots) await page.screenshot({ path: join(shots, 'info.png'), fullPage: true });
  await page.close();
});
