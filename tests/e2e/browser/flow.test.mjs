// A whole first run through the real back end (choose a folder, sync,
// browse, open a play), the sync dialog, the library move answered both
// ways, and a first run whose sync fails.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, setLang, shot } from '../lib/browser.mjs';

let browser;
const harnesses = [];

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await Promise.all(harnesses.map((h) => h.stop()));
});

async function harness(opts) {
  const h = await startHarness(opts);
  harnesses.push(h);
  return h;
}

const syncState = (h) => h.api('state').then((r) => r.json.sync);

test('first run: choose a folder, download the library, browse, open a play; then a sync and a library move answered both ways', async () => {
  // The site answers a little late, so that the progress can be seen.
  const h = await harness({ args: ['-plays', '40', '-catalogue', 'showcase', '-latency-ms', '15'] });
  const page = await openPage(browser);
  await page.goto(h.url);
  await ready(page);
  await page.waitForSelector('.first-run');
  await shot(page, 'first-run-zh');
  await setLang(page, 'en');
  await shot(page, 'first-run-en');
  await setLang(page, 'zh');

  const lib = join(h.dir, 'my-library');
  await page.fill('#first-path', lib);
  await page.click('[data-action="start-update"]');
  await page.waitForSelector('#sync-inline');
  await shot(page, 'sync-inline-zh');
  await page.waitForSelector('#grid .card', { timeout: 60000 });
  assert.ok(existsSync(join(lib, 'index.json')));
  assert.equal((await h.api('state')).json.library.dir, lib);
  assert.equal(await page.$$eval('#grid .card', (c) => c.length), 40);
  await page.click('#grid .card[data-slug="play-0"]');
  await page.waitForSelector('.dialog.detail .detail-title');
  assert.equal(await page.textContent('.detail-title'), '冒险小精灵');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.dialog.detail'));

  // A sync started from the settings page follows in its dialog; the site
  // slows down so that it is seen running.
  await page.goto(h.url + '#/settings');
  await h.command('latency 1500');
  await page.waitForSelector('#data-panel [data-action="start-sync"]:not([disabled])');
  await page.click('#data-panel [data-action="start-sync"]');
  await page.waitForSelector('#modal-body .sync-head');
  // Seen running where the poll catches it; a run already done is fine too.
  await page.waitForFunction(() => (S.server.sync.running && S.server.sync.total > 0) || S.server.sync.phase === 'done');
  await shot(page, 'sync-dialog-zh');
  await setLang(page, 'en');
  await page.waitForSelector('#modal-body .sync-head');
  await shot(page, 'sync-dialog-en');
  await setLang(page, 'zh');
  await h.command('latency 0');
  await page.waitForFunction(() => !S.server.sync.running, null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#modal-body h3').textContent === '玩法库已更新');
  assert.match(await page.textContent('#modal-body .phase'), /^新增 0 · 更新 \d+$/);
  await page.click('#modal-body [data-action="close-modal"]');
  await page.waitForFunction(() => !document.querySelector('.dialog'));

  // Move: the question, then the move itself in the sync dialog.
  const moved = join(h.dir, 'moved-library');
  await page.fill('#lib-path', moved);
  await page.click('[data-action="change-dir"]');
  await page.waitForSelector('.dialog [data-mode="move"]');
  assert.equal(await page.textContent('.path-box code'), moved);
  await shot(page, 'move-zh');
  await setLang(page, 'en');
  await page.waitForSelector('.dialog [data-mode="move"]');
  await shot(page, 'move-en');
  await setLang(page, 'zh');
  await page.click('.dialog [data-mode="move"]');
  await page.waitForFunction((dir) => S.server.library.dir === dir && !S.server.sync.running, moved, { timeout: 60000 });
  assert.equal((await syncState(h)).kind, 'move');
  assert.ok(existsSync(join(moved, 'index.json')));
  await page.waitForFunction(() => /玩法库已更新|迁移/.test(document.querySelector('#modal-title').textContent));
  await page.click('#modal-body [data-action="close-modal"]');

  // Switch: the new folder has no library, so the first-run page comes back.
  const empty = join(h.dir, 'fresh-folder');
  await page.fill('#lib-path', empty);
  await page.click('[data-action="change-dir"]');
  await page.click('.dialog [data-mode="switch"]');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === '玩法存储目录已更改');
  assert.equal((await h.api('state')).json.library.dir, empty);
  assert.equal((await h.api('state')).json.library.hasIndex, false);
  await page.click('#topnav a:nth-child(2)');
  await page.waitForSelector('.first-run');

  // A move into a folder that is not empty is refused, in both languages.
  await page.goto(h.url + '#/settings');
  await page.waitForSelector('#lib-path');
  // Without a library in the current folder there is nothing to move: it switches at once.
  await page.fill('#lib-path', moved);
  await page.click('[data-action="change-dir"]');
  await page.waitForFunction(() => S.server.library.hasIndex === true);
  assert.equal(await page.$('.dialog'), null);
  const busy = join(h.dir, 'busy-folder');
  mkdirSync(busy);
  writeFileSync(join(busy, 'someone-elses-file.txt'), 'x');
  for (const [l, text] of [
    ['zh', '新目录不是空的，请选择一个空文件夹。'],
    ['en', 'The new folder is not empty. Choose an empty folder.'],
  ]) {
    await setLang(page, l);
    await page.fill('#lib-path', busy);
    await page.click('[data-action="change-dir"]');
    await page.click('.dialog [data-mode="move"]');
    await page.waitForFunction((want) => document.querySelector('#toast').textContent === want, text);
  }
  assert.equal((await h.api('state')).json.library.dir, moved);
  await setLang(page, 'zh');
  await assertClean(page);
  await page.context().close();
});

test('a first run whose sync cannot reach the community shows the failure and stays usable', async () => {
  // Nothing listens on port 9 of the loopback address.
  const h = await harness({ args: ['-origin', 'http://127.0.0.1:9'], lang: 'en' });
  const page = await openPage(browser);
  await page.goto(h.url);
  await ready(page);
  await page.waitForSelector('.first-run');
  await page.click('[data-action="start-update"]');
  await page.waitForSelector('.first-run .notice.red', { timeout: 60000 });
  assert.equal(await page.textContent('.first-run .notice.red'), 'Network error. Check your connection and try again.');
  await shot(page, 'sync-failed-en');
  await setLang(page, 'zh');
  await page.waitForSelector('.first-run .notice.red');
  assert.equal(await page.textContent('.first-run .notice.red'), '网络连接失败，请检查网络后重试。');
  await shot(page, 'sync-failed-zh');
  await assertClean(page);
  await page.context().close();
});
