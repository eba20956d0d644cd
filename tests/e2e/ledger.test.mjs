// Keeping a ledger through the trade and income pages in a real browser.
// Set LEDGER_SHOTS to a folder to keep screenshots of the pages on the way.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, startQuillbrook } from './helpers.mjs';

let app;
let base;
let browser;
let page;
const errors = [];

async function shot(name) {
  if (process.env.LEDGER_SHOTS) await page.screenshot({ path: join(process.env.LEDGER_SHOTS, name), fullPage: true });
}

const rowOf = (ticker) => page.locator('tbody tr', { has: page.locator('td.ticker', { hasText: new RegExp(`^${ticker}$`) }) });
const tickers = () => page.locator('td.ticker').allTextContents();

before(async () => {
  // Refreshes after each change go to a closed local port and fail quietly.
  app = startQuillbrook({ QUILLBROOK_MARKET_URL: 'http://127.0.0.1:9' });
  base = (await app.serving).url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('an empty ledger says what to do first', async () => {
  await page.goto(base + '/trades');
  await assert.doesNotReject(page.getByRole('heading', { name: 'No trades yet' }).waitFor());
  await shot('trades-empty.png');
  await page.goto(base + '/addincome');
  await assert.doesNotReject(page.getByRole('heading', { name: 'Add a trade first' }).waitFor());
});

test('a trade is added through the form, after a typing mistake is pointed out', async () => {
  await page.goto(base + '/trades');
  await page.getByRole('link', { name: '+ Add trade' }).click();
  await page.waitForURL(base + '/addtrade');
  assert.match(await page.inputValue('#f-date'), /^\d{4}-\d{2}-\d{2}$/, 'a new trade starts on today');
  await page.fill('#f-date', '2024-01-05');
  await page.fill('#f-ticker', ' cba ');
  await page.selectOption('#f-exchange', 'AX');
  assert.equal(await page.inputValue('#f-currency'), 'AUD', 'the exchange picks its currency');
  await page.fill('#f-quantity', 'ten');
  await page.fill('#f-price', '95.5');
  await page.fill('#f-fees', '9.95');
  await page.getByRole('button', { name: 'Add trade' }).click();

  await assert.doesNotReject(page.getByText("Quantity must be a number").first().waitFor());
  assert.equal(await page.inputValue('#f-ticker'), ' cba ', 'the typed ticker is kept');
  assert.equal(await page.inputValue('#f-quantity'), 'ten');
  assert.equal(await page.getAttribute('#f-quantity', 'aria-invalid'), 'true');
  await shot('add-trade-mistake.png');

  await page.fill('#f-quantity', '100');
  await page.getByRole('button', { name: 'Add trade' }).click();
  await page.waitForURL(base + '/trades');
  await assert.doesNotReject(page.getByText('Trade added successfully.').waitFor());
  const row = rowOf('CBA');
  assert.match(await row.textContent(), /5 Jan 2024/);
  assert.match(await row.textContent(), /ASX \(Australia\)/);
  assert.match(await row.textContent(), /9,550\.00/);

  for (const [date, ticker, exchange, type, qty, price] of [
    ['2024-02-10', 'aapl', 'US', 'BUY', '12', '182.31'],
    ['2024-03-15', '2330', 'TW', 'BUY', '1000', '765'],
    ['2024-04-02', 'aapl', 'US', 'SELL', '4', '169.8'],
  ]) {
    await page.goto(base + '/addtrade');
    await page.fill('#f-date', date);
    await page.selectOption('#f-type', type);
    await page.fill('#f-ticker', ticker);
    await page.selectOption('#f-exchange', exchange);
    await page.fill('#f-quantity', qty);
    await page.fill('#f-price', price);
    await page.fill('#f-fees', '1.5');
    await page.getByRole('button', { name: 'Add trade' }).click();
    await page.waitForURL(base + '/trades');
  }
  assert.deepEqual(await tickers(), ['AAPL', '2330', 'AAPL', 'CBA'], 'newest first');
  await shot('trades-list.png');
});

test('a trade is edited and another deleted after confirmation', async () => {
  await page.goto(base + '/trades');
  await rowOf('CBA').getByRole('link', { name: 'Edit' }).click();
  await page.waitForURL(/\/trades\/edit\/\d+$/);
  assert.equal(await page.inputValue('#f-ticker'), 'CBA');
  await page.fill('#f-quantity', '120');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(base + '/trades');
  await assert.doesNotReject(page.getByText('Trade updated successfully.').waitFor());
  assert.match(await rowOf('CBA').textContent(), /120/);

  // Declining the confirmation keeps the trade.
  page.once('dialog', (d) => d.dismiss());
  await rowOf('2330').getByRole('button', { name: 'Delete' }).click();
  assert.deepEqual(await tickers(), ['AAPL', '2330', 'AAPL', 'CBA']);

  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  await rowOf('2330').getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL(base + '/trades');
  await assert.doesNotReject(page.getByText('Trade deleted.').waitFor());
  assert.match(question, /Delete the BUY of 1,000 2330 on 15 Mar 2024\?/);
  assert.deepEqual(await tickers(), ['AAPL', 'AAPL', 'CBA']);
});

test('a CSV upload replaces the trades, and a broken file is explained', async () => {
  await page.goto(base + '/trades');
  page.once('dialog', (d) => d.accept());
  await page.setInputFiles('#trades-file', {
    name: 'broken.csv', mimeType: 'text/csv',
    buffer: Buffer.from('date,ticker,exchange,currency,type,quantity,price,fees\n2024-01-05,CBA,AX,AUD,BUY,,95,0\n'),
  });
  await page.getByRole('button', { name: 'Upload' }).click();
  await assert.doesNotReject(page.getByText("Row 1: column 'quantity' is empty").waitFor());
  await shot('upload-error.png');
  await page.getByRole('link', { name: 'Back to Trades' }).click();
  assert.deepEqual(await tickers(), ['AAPL', 'AAPL', 'CBA'], 'nothing changed');

  page.once('dialog', (d) => d.accept());
  await page.setInputFiles('#trades-file', {
    name: 'trades.csv', mimeType: 'text/csv',
    buffer: Buffer.from('date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n' +
      '05/01/2023,CBA,AX,AUD,,BUY,100,95.5,9.95,\n' +
      '06/30/2023,0050,TW,TWD,,BUY,2000,120.35,20,"ETF, core"\n' +
      '09/01/2023,AAPL,US,USD,1.52,BUY,10,180,1,\n'),
  });
  await page.getByRole('button', { name: 'Upload' }).click();
  await page.waitForURL(base + '/trades');
  await assert.doesNotReject(page.getByText('Trades CSV uploaded successfully.').waitFor());
  assert.deepEqual(await tickers(), ['AAPL', '0050', 'CBA']);
  assert.match(await rowOf('0050').textContent(), /ETF, core/);
});

test('an income with a reinvestment adds the DRP purchase', async () => {
  await page.goto(base + '/incomes');
  await page.getByRole('link', { name: '+ Add income' }).click();
  await page.waitForURL(base + '/addincome');
  await page.selectOption('#f-holding', 'CBA|AX|AUD');
  await page.fill('#f-date', '2024-03-28');
  await page.fill('#f-amount', '215');
  await page.fill('#f-imputation', '92.14');
  assert.equal(await page.isVisible('#f-drp_quantity'), false, 'reinvestment fields hidden until asked for');
  await page.check('input[name="add_drp"]');
  await page.fill('#f-drp_quantity', '2');
  await page.fill('#f-drp_price', '107.5');
  await shot('add-income.png');
  await page.getByRole('button', { name: 'Add income' }).click();
  await page.waitForURL(base + '/incomes');
  await assert.doesNotReject(page.getByText('Income added successfully.').waitFor());
  assert.match(await rowOf('CBA').textContent(), /28 Mar 2024/);
  assert.match(await rowOf('CBA').textContent(), /92\.14/);
  await shot('incomes-list.png');

  await page.goto(base + '/trades?keyword=drp');
  assert.deepEqual(await tickers(), ['CBA']);
  assert.match(await rowOf('CBA').textContent(), /28 Mar 2024/);
});

test('no page raised a script error', () => {
  assert.deepEqual(errors, []);
});
