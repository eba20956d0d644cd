// The window guard in a real browser, with and without the desktop bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, eventually, resourceDirWith, startQuillbrook } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const FIXTURE = '/static/guard_page.html';

let app;
let base;
let browser;
let resources;

before(async () => {
  resources = resourceDirWith({ 'guard_page.html': join(here, 'fixtures', 'guard_page.html') });
  app = startQuillbrook({ QUILLBROOK_RESOURCE_DIR: resources });
  base = (await app.serving).url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (resources) rmSync(resources, { recursive: true, force: true });
});

// A browser context; with `bridge`, every page gets a fake window.desktop whose calls are recorded.
async function openContext({ bridge }) {
  const context = await browser.newContext();
  // Nothing leaves the machine: other sites are refused.
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  const calls = [];
  const errors = [];
  if (bridge) {
    await context.exposeBinding('__bridgeCall', (_source, name, arg) => { calls.push([name, arg]); });
    await context.addInitScript(() => {
      window.desktop = {
        api: {
          open_external: (url) => window.__bridgeCall('open_external', url),
          save_csv: (fileType) => window.__bridgeCall('save_csv', fileType),
        },
      };
    });
  }
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + FIXTURE);
  return { context, page, calls, errors };
}

const sawClicks = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('saw') || '[]'));
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

describe('inside the desktop window (bridge present)', () => {
  test('the guard is the first element of head and the page has no script errors', async () => {
    const { context, page, errors } = await openContext({ bridge: true });
    const first = await page.evaluate(() => document.head.firstElementChild.outerHTML);
    assert.match(first, /^<script>/);
    assert.match(first, /nativeOpen/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a target=_blank link to our own server opens in the same window, unseen by the page', async () => {
    for (const [id, landed] of [['own-blank', 'own'], ['inner', 'nested']]) {
      const { context, page, calls } = await openContext({ bridge: true });
      await page.click('#' + id);
      await page.waitForURL(`${base}${FIXTURE}?landed=${landed}`);
      assert.equal(context.pages().length, 1);
      assert.deepEqual(calls, []);
      assert.deepEqual(await sawClicks(page), []);
      await context.close();
    }
  });

  test('a target=_blank link to another site goes to open_external and the page stays', async () => {
    const { context, page, calls } = await openContext({ bridge: true });
    await page.click('#ext-blank');
    await eventually(() => calls.length > 0, 'the open_external call');
    assert.deepEqual(calls, [['open_external', 'https://example.com/elsewhere?q=1']]);
    assert.equal(page.url(), base + FIXTURE);
    assert.equal(context.pages().length, 1);
    assert.deepEqual(await sawClicks(page), []);
    await context.close();
  });

  test('a target=_blank link without an address and a plain link behave as usual', async () => {
    const { context, page, calls } = await openContext({ bridge: true });
    await page.click('#blank-no-href');
    assert.deepEqual(await sawClicks(page), ['document-capture:blank-no-href', 'link:blank-no-href']);
    await page.click('#plain');
    await page.waitForURL(`${base}${FIXTURE}?landed=plain`);
    assert.deepEqual(calls, []);
    await context.close();
  });

  test('window.open is replaced: external addresses go out, own ones load here, blanks do nothing', async () => {
    const { context, page, calls } = await openContext({ bridge: true });
    const results = await page.evaluate(() => [
      window.open('https://example.org/x', '_blank') === window,
      window.open('about:blank') === window,
      window.open('') === window,
      window.open() === window,
    ]);
    assert.deepEqual(results, [true, true, true, true]);
    await eventually(() => calls.length > 0, 'the open_external call');
    await settle(page);
    assert.deepEqual(calls, [['open_external', 'https://example.org/x']]);
    assert.equal(page.url(), base + FIXTURE);

    const same = await page.evaluate(() => window.open('/static/guard_page.html?landed=opened', '_blank') === window);
    assert.equal(same, true);
    await page.waitForURL(`${base}${FIXTURE}?landed=opened`);
    assert.equal(context.pages().length, 1);
    await context.close();
  });

  test('save buttons call save_csv with their file type and the click goes no further', async () => {
    const { context, page, calls } = await openContext({ bridge: true });
    await page.click('#save-trades');
    await page.click('#save-other');
    await eventually(() => calls.length >= 2, 'two save_csv calls');
    assert.deepEqual(calls, [['save_csv', 'trades'], ['save_csv', 'x']]);
    const seen = await sawClicks(page);
    assert.ok(!seen.some((s) => s.startsWith('save-area:')), `the surrounding element saw: ${seen}`);
    await context.close();
  });
});

describe('in an ordinary browser (no bridge)', () => {
  test('target=_blank links open a new tab and the page sees the click', async () => {
    const { context, page } = await openContext({ bridge: false });
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#own-blank')]);
    await popup.waitForURL(`${base}${FIXTURE}?landed=own`);
    assert.equal(page.url(), base + FIXTURE);
    assert.deepEqual(await sawClicks(page), ['document-capture:own-blank', 'link:own-blank']);

    const [external] = await Promise.all([context.waitForEvent('page'), page.click('#ext-blank')]);
    assert.ok(external);
    assert.equal(page.url(), base + FIXTURE);
    await context.close();
  });

  test('window.open opens a real new window', async () => {
    const { context, page } = await openContext({ bridge: false });
    const [popup, isSelf] = await Promise.all([
      context.waitForEvent('page'),
      page.evaluate(() => {
        const w = window.open('/static/guard_page.html?landed=popup', '_blank');
        return w === window;
      }),
    ]);
    assert.equal(isSelf, false);
    await popup.waitForURL(`${base}${FIXTURE}?landed=popup`);
    await context.close();
  });

  test('save buttons keep their own behaviour', async () => {
    const { context, page } = await openContext({ bridge: false });
    await page.click('#save-trades');
    assert.deepEqual(await sawClicks(page), ['document-capture:save-trades', 'save-area:save-trades']);
    await context.close();
  });
});

describe('the pages of the app', () => {
  test('the landing page carries the guard and loads without errors or failed requests', async () => {
    const { context, page, errors } = await openContext({ bridge: false });
    const failed = [];
    page.on('requestfailed', (r) => failed.push(r.url()));
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    await page.goto(base + '/');
    assert.match(await page.evaluate(() => document.head.firstElementChild.outerHTML), /^<script>/);
    assert.equal(await page.title(), 'Welcome · Quillbrook');
    assert.match(await page.textContent('body'), /© 2026 Quillbrook/);
    assert.deepEqual(failed, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
