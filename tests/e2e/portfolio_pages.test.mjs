// The overview, holdings list and holding page in Chromium, over a ledger imported at start and
// a price cache filled from a fake market-data service on loopback.
// QUILLBROOK_SCREENSHOTS=<folder> keeps a screenshot of every page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, eventually, startQuillbrook, tempDir } from './helpers.mjs';

const SHOTS = process.env.QUILLBROOK_SCREENSHOTS; // folder for screenshots, when set
const DAY = 86400;

// Daily bars at 21:00 UTC (16:00 or 17:00 in New York) on every weekday, a gentle walk per symbol.
function chartAnswer(symbol, period1, period2) {
  const fx = symbol.endsWith('=X');
  let seed = [...symbol].reduce((a, c) => a + c.charCodeAt(0), 0);
  let price = fx ? 1.5 : 20 + (seed % 50);
  const timestamp = [];
  const close = [];
  for (let t = Math.floor(period1 / DAY) * DAY + 21 * 3600; t <= period2; t += DAY) {
    const weekday = new Date(t * 1000).getUTCDay();
    if (weekday === 0 || weekday === 6) continue;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    price *= 1 + ((seed / 2147483648) - 0.47) * (fx ? 0.004 : 0.03);
    timestamp.push(t);
    close.push(Math.round(price * 100) / 100);
  }
  const meta = { currency: 'USD', symbol, exchangeTimezoneName: 'America/New_York', gmtoffset: -18000,
    priceHint: 2, dataGranularity: '1d', regularMarketTime: timestamp.at(-1) };
  return { chart: { result: [{ meta, timestamp, indicators: { quote: [{ close }] } }], error: null } };
}

function startFakeMarket() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let body;
    const chart = url.pathname.match(/^\/v8\/finance\/chart\/(.+)$/);
    if (chart) {
      body = chartAnswer(decodeURIComponent(chart[1]), Number(url.searchParams.get('period1')),
        Number(url.searchParams.get('period2')));
    } else if (url.pathname === '/v1/finance/search') {
      const q = url.searchParams.get('q');
      body = { quotes: [{ symbol: q, shortname: `${q} Holdings Ltd` }] };
    } else {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const TRADES = `date,ticker,exchange,currency,fx,type,quantity,price,fees,note
2024-01-08,AAPL,US,USD,,BUY,20,30,9.95,first lot
2024-03-04,MSFT,US,USD,,BUY,10,40,9.95,
2024-06-03,MSFT,US,USD,,SELL,10,45,9.95,closed
2024-02-05,BHP,AX,AUD,,BUY,100,25,19.95,
2024-05-06,CBA,AX,AUD,,BUY,50,40,19.95,
2024-07-01,ABC,US,USD,,BUY,15,30,0,
2024-07-02,ABC,AX,AUD,,BUY,40,22,0,
2024-09-02,AAPL,US,USD,,BUY,5,35,9.95,top-up
`;
const INCOMES = `date,ticker,exchange,currency,fx,amount,tax_credit,fees,note
2024-05-15,AAPL,US,USD,,12.5,0,0,
2024-08-20,BHP,AX,AUD,,85,36.43,0,fully franked
2024-11-20,CBA,AX,AUD,,60,25.71,0,
`;

let market;
let app;
let base;
let browser;
let dataDir;

before(async () => {
  market = await startFakeMarket();
  dataDir = tempDir('qb-pages-data-');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'trades.csv'), TRADES);
  writeFileSync(join(dataDir, 'incomes.csv'), INCOMES);
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ base_currency: 'AUD' }));
  app = startQuillbrook({ QUILLBROOK_DATA_DIR: dataDir,
    QUILLBROOK_MARKET_URL: `http://127.0.0.1:${market.address().port}` });
  ({ url: base } = await app.serving);
  // The first refresh fills the cache; the overview's API then answers "ready".
  await eventually(async () => (await (await fetch(base + '/api/portfolio')).json()).state === 'ready',
    'the portfolio to be ready');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  rmSync(dataDir, { recursive: true, force: true });
  await new Promise((r) => market.close(r));
});

async function open(path) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  const response = await page.goto(base + path);
  assert.equal(response.status(), 200, path);
  return { page, problems };
}

async function canvasSizes(page, selector) {
  return page.$$eval(selector, (cs) => cs.filter((c) => c.offsetParent !== null)
    .map((c) => [c.width, c.height]));
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, name), fullPage: true });
}

test('the API answers the overview values', async () => {
  const v = await (await fetch(base + '/api/portfolio')).json();
  assert.equal(v.state, 'ready');
  assert.equal(v.base_currency, 'AUD');
  assert.deepEqual(v.currencies, ['AX', 'US']);
  assert.deepEqual(Object.keys(v.portfolio_total_value_asset_currencies), ['AX', 'US']);
  assert.ok(!v.all_asset_tickers.includes('MSFT'), 'closed positions carry no weight');
  assert.equal(v.all_asset_tickers.filter((t) => t === 'ABC').length, 2);
  for (const kind of ['monthly', 'quarterly', 'semi-annual', 'annual'])
    assert.equal(v.portfolio_history_base_data[kind].labels.at(-1), 'to date');
});

test('overview: cards, charts and the currency switch', async () => {
  const { page, problems } = await open('/portfolio');
  await page.waitForFunction(() => window.Chart !== undefined);
  const sizes = await canvasSizes(page, '.pf-panel canvas');
  assert.equal(sizes.length, 3, 'return, weights and history charts of the shown panel');
  for (const [w, h] of sizes) assert.ok(w > 0 && h > 0);
  const cardText = await page.locator('.pf-panel[data-panel="base"] .pf-cards').innerText();
  assert.match(cardText, /MARKET VALUE|Market value/i);
  assert.match(cardText, /\d{1,3}(,\d{3})*\.\d{2}/);
  assert.match(cardText, /[+-]\d+\.\d{2}%/);
  await shot(page, 'portfolio-base.png');

  await page.click('.pf-switch-button[data-panel="US"]');
  assert.equal(await page.locator('.pf-panel[data-panel="base"]').isHidden(), true);
  assert.equal(await page.locator('.pf-panel[data-panel="US"]').isVisible(), true);
  const usSizes = await canvasSizes(page, '.pf-panel[data-panel="US"] canvas');
  assert.equal(usSizes.length, 3);
  for (const [w, h] of usSizes) assert.ok(w > 0 && h > 0);
  await page.click('.pf-panel[data-panel="US"] .pf-kind[data-kind="quarterly"]');
  const firstLabel = await page.locator('.pf-panel[data-panel="US"] .pf-history-table tbody tr td').first().innerText();
  assert.equal(firstLabel, 'to date');
  await shot(page, 'portfolio-us.png');
  assert.deepEqual(problems, []);
  await page.close();
});

test('holdings: every asset, closed ones too, in both currencies', async () => {
  const { page, problems } = await open('/holdings');
  const tickers = await page.$$eval('.pf-holdings tbody .pf-ticker', (as) => as.map((a) => a.textContent));
  assert.deepEqual(tickers, ['AAPL', 'ABC', 'ABC', 'BHP', 'CBA', 'MSFT']);
  assert.equal(await page.locator('.pf-holdings tbody tr.pf-closed').count(), 1);
  const baseCell = page.locator('.pf-holdings tbody tr').first().locator('td.base').first();
  const ownCell = page.locator('.pf-holdings tbody tr').first().locator('td.own').first();
  assert.equal(await baseCell.isVisible(), true);
  assert.equal(await ownCell.isVisible(), false);
  await shot(page, 'holdings-base.png');
  await page.click('.pf-switch-button[data-mode="own"]');
  assert.equal(await baseCell.isVisible(), false);
  assert.equal(await ownCell.isVisible(), true);
  await shot(page, 'holdings-own.png');
  await page.click('.pf-holdings a[href="/holdings/BHP"]');
  await page.waitForURL(/\/holdings\/BHP$/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('holding page: figures, history in both currencies, trades and incomes', async () => {
  const { page, problems } = await open('/holdings/BHP');
  await page.waitForFunction(() => window.Chart !== undefined);
  assert.match(await page.locator('h1').innerText(), /BHP/);
  const sizes = await canvasSizes(page, '.pf-panel canvas');
  assert.equal(sizes.length, 1);
  assert.ok(sizes[0][0] > 0 && sizes[0][1] > 0);
  assert.equal(await page.locator('.pf-ledger').first().locator('tbody tr').count(), 1);
  assert.match(await page.locator('.pf-ledger').nth(1).innerText(), /85\.00/);
  await shot(page, 'holding-bhp.png');
  await page.click('.pf-switch-button[data-panel="own"]');
  const own = await canvasSizes(page, '.pf-panel[data-panel="own"] canvas');
  assert.equal(own.length, 1);
  assert.ok(own[0][0] > 0);
  await shot(page, 'holding-bhp-own.png');
  assert.deepEqual(problems, []);
  await page.close();

  const missing = await fetch(base + '/holdings/NOPE');
  assert.equal(missing.status, 404);
  const missingApi = await fetch(base + '/api/holdings/NOPE');
  assert.equal(missingApi.status, 404);
  assert.equal((await missingApi.json()).state, 'ready');
});
