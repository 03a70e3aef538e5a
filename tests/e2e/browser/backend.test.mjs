// The page when its back end misbehaves: API requests that hang, a back end
// that is gone, one that is gone before the page first hears from it, and a
// route that fails with a plain-text error. A small proxy in front of the
// program plays each part.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, shot } from '../lib/browser.mjs';

let h;
let browser;
let proxy;
let mode = 'pass';
const held = new Set();

function startProxy(target) {
  const upstream = new URL(target);
  const server = http.createServer((req, res) => {
    const api = req.url.startsWith('/api/');
    if (api && mode === 'hang') {
      // Answered after 30 s, or never if the test ends first.
      const timer = setTimeout(() => res.end(), 30000);
      held.add(res);
      res.on('close', () => {
        clearTimeout(timer);
        held.delete(res);
      });
      return;
    }
    if (api && mode === 'dead') {
      req.socket.destroy();
      return;
    }
    if (api && mode === 'fail-post' && req.method === 'POST') {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end('internal failure\n');
      return;
    }
    const out = http.request(
      { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers: { ...req.headers, host: upstream.host } },
      (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      },
    );
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  [h, browser] = await Promise.all([startHarness({ args: ['-plays', '20', '-catalogue', 'showcase', '-sync'] }), launch()]);
  proxy = await startProxy(h.url);
});

after(async () => {
  for (const res of held) res.destroy();
  proxy?.closeAllConnections();
  proxy?.close();
  await browser?.close();
  await h?.stop();
});

const proxyURL = () => `http://127.0.0.1:${proxy.address().port}/`;

test('hanging and dead back ends: a clear notice, the page keeps working, and it recovers', async () => {
  mode = 'pass';
  const page = await openPage(browser);
  await page.goto(proxyURL());
  await ready(page);
  await page.waitForSelector('#grid .card');

  mode = 'hang';
  await page.waitForSelector('#topright .pill.red', { timeout: 20000 });
  assert.equal(await page.textContent('#topright .pill.red'), '程序没有响应，正在重试');
  // Browsing works from what the page already has.
  await page.click('.side-item[data-cat="media"]');
  await page.waitForFunction(() => S.view.cat === 'media');
  const media = await page.$$eval('#grid .card .chip', (c) => c.map((x) => x.textContent));
  assert.ok(media.length > 0 && media.every((x) => x === '音乐与影像'));
  await page.fill('#search', 'metronome');
  await page.waitForFunction(() => S.view.q === 'metronome');
  assert.ok((await page.$$eval('#grid .card', (c) => c.length)) > 0);
  await shot(page, 'backend-slow-zh');

  mode = 'pass';
  await page.waitForFunction(() => !document.querySelector('#topright .pill.red'), null, { timeout: 20000 });

  mode = 'dead';
  await page.waitForSelector('#topright .pill.red', { timeout: 20000 });
  assert.equal(await page.textContent('#topright .pill.red'), '连接中断，正在重试');
  await page.click('[data-action="open-play"]');
  await page.waitForSelector('.dialog.detail');
  await page.keyboard.press('Escape');
  mode = 'pass';
  await page.waitForFunction(() => !document.querySelector('#topright .pill.red'), null, { timeout: 20000 });
  await assertClean(page);
  await page.context().close();
});

test('a back end gone before the first answer: a message in the browser language, then the pages once it answers', async () => {
  for (const [locale, title] of [
    ['en-US', 'Cannot reach the app'],
    ['zh-CN', '连接不上本程序'],
  ]) {
    mode = 'dead';
    const page = await openPage(browser, { locale });
    await page.goto(proxyURL());
    await page.waitForSelector('.center-card h1');
    assert.equal(await page.textContent('.center-card h1'), title);
    await shot(page, 'backend-dead-' + locale.slice(0, 2));
    mode = 'pass';
    await page.waitForSelector('#grid .card', { timeout: 20000 });
    await assertClean(page);
    await page.context().close();
  }
});

test('a route that fails with a plain-text error shows that text and leaves the page usable', async () => {
  mode = 'pass';
  const page = await openPage(browser);
  await page.goto(proxyURL() + '#/settings');
  await ready(page);
  await page.waitForSelector('#data-panel [data-action="start-sync"]:not([disabled])');
  mode = 'fail-post';
  await page.click('#data-panel [data-action="start-sync"]');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'internal failure');
  mode = 'pass';
  await page.click('#topnav a:nth-child(2)');
  await page.waitForSelector('#grid .card');
  await assertClean(page);
  await page.context().close();
});
