// The library browser in Chromium against the whole program (site fixture,
// simulated card): categories, topics, featured row, search, sorting, hash
// routes, the play detail, readiness, settings, languages and API errors.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, setLang, shot } from '../lib/browser.mjs';

let h;
let browser;

before(async () => {
  [h, browser] = await Promise.all([
    startHarness({ args: ['-plays', '60', '-gallery', '3', '-catalogue', 'showcase', '-sync', '-stale', '3'], lang: 'en' }),
    launch(),
  ]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
});

async function open(hash = '#/') {
  const page = await openPage(browser);
  await page.goto(h.url + hash);
  await ready(page);
  return page;
}

async function gridSlugs(page) {
  return page.$$eval('#grid .card', (cards) => cards.map((c) => c.getAttribute('data-slug')));
}

async function catalog() {
  return (await h.api('catalog')).json;
}

test('language "auto" follows the system language; the toggle switches and the choice sticks', async () => {
  const page = await open();
  assert.equal((await h.api('state')).json.language, 'auto');
  await page.waitForSelector('#grid .card');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.textContent('.hero h1'), 'App Library60 apps');
  await page.click('.lang-toggle');
  await page.waitForFunction(() => lang === 'zh');
  assert.equal(await page.evaluate(() => document.title), 'AI Velmora 玩法社区');
  assert.equal((await h.api('state')).json.language, 'zh');
  assert.equal(await page.textContent('.lang-toggle'), 'EN');
  await assertClean(page);
  await page.context().close();
});

test('sidebar counts come from the index; the featured row shows the recommendations', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  const idx = await catalog();
  const live = idx.vezev.filter((p) => !p.removed).length;
  const entries = await page.$$eval('.side-item', (els) =>
    els.map((e) => [e.getAttribute('data-cat'), e.querySelector('.side-count').textContent]),
  );
  const want = [['all', String(live)]]
    .concat(idx.categories.map((c) => [c.key, String(c.count)]))
    .concat(idx.topics.map((x) => ['topic:' + x.key, String(x.ids.length)]));
  assert.deepEqual(entries, want);
  const featured = await page.$$eval('#rail .feature', (els) => els.map((e) => e.getAttribute('data-slug')));
  const bySlugId = new Map(idx.vezev.map((p) => [p.id, p.slug]));
  assert.deepEqual(featured, idx.recommendations.map((id) => bySlugId.get(id)));
  assert.equal((await gridSlugs(page)).length, 60);
  await shot(page, 'library-zh');
  await setLang(page, 'en');
  await shot(page, 'library-en');
  await setLang(page, 'zh');
  await assertClean(page);
  await page.context().close();
});

test('hash routes: filters from the query, a play detail, anything else is the library; back steps through', async () => {
  const page = await open('#/?cat=games&sort=hearts');
  await page.waitForSelector('#grid .card');
  assert.equal(await page.getAttribute('.side-item.on', 'data-cat'), 'games');
  assert.equal(await page.getAttribute('.sort .on', 'data-sort'), 'hearts');
  const idx = await catalog();
  const games = idx.vezev
    .filter((p) => p.category === 'games')
    .sort((a, b) => b.hearts - a.hearts || b.id - a.id)
    .map((p) => p.slug);
  assert.deepEqual(await gridSlugs(page), games);
  assert.equal(await page.isVisible('#featured'), false);
  await shot(page, 'category-zh');
  await setLang(page, 'en');
  await shot(page, 'category-en');
  await setLang(page, 'zh');

  await page.click('.side-item[data-cat="topic:pocket"]');
  await page.waitForFunction(() => location.hash === '#/?cat=topic%3Apocket&sort=hearts');
  const pocket = idx.topics.find((x) => x.key === 'pocket').ids.length;
  assert.equal((await gridSlugs(page)).length, pocket);
  await page.goBack();
  await page.waitForFunction(() => S.view.cat === 'games');

  await page.evaluate(() => (location.hash = '#/play/play-3'));
  await page.waitForSelector('.dialog.detail');
  assert.equal(await page.textContent('.detail-title'), idx.vezev.find((p) => p.slug === 'play-3').title.zh);
  await page.evaluate(() => (location.hash = '#/no/such/page'));
  await page.waitForFunction(() => !document.querySelector('.dialog.detail'));
  assert.ok(await page.isVisible('#grid .card'));
  await assertClean(page);
  await page.context().close();
});

test('search: several words, pinyin, keyboard shortcut; the field keeps focus and the hash follows', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await page.waitForFunction(() => S.pinyinReady === true);
  await page.keyboard.press('Control+K');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');

  // Two words from two fields: the English title and the author.
  await page.keyboard.type('WEATHER kai');
  await page.waitForFunction(() => S.view.q === 'WEATHER kai');
  const idx = await catalog();
  const newest = (list) =>
    list
      .sort((a, b) => (a.publishedAt < b.publishedAt ? 1 : a.publishedAt > b.publishedAt ? -1 : b.id - a.id))
      .map((p) => p.slug);
  const both = newest(idx.vezev.filter((p) => p.title.en.startsWith('Weather') && p.author.name === 'Kai Chen'));
  assert.ok(both.length >= 2);
  assert.deepEqual(await gridSlugs(page), both);
  assert.equal(await page.evaluate(() => location.hash), '#/?q=WEATHER+kai');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');

  await page.fill('#search', 'maoxian');
  await page.waitForFunction(() => S.view.q === 'maoxian');
  const adventure = newest(idx.vezev.filter((p) => p.title.zh.startsWith('冒险小精灵')));
  assert.deepEqual(await gridSlugs(page), adventure);
  await page.fill('#search', 'mxxjl');
  await page.waitForFunction(() => S.view.q === 'mxxjl');
  assert.deepEqual(await gridSlugs(page), adventure);
  assert.match(await page.textContent('#results-line'), new RegExp(`${adventure.length}`));
  assert.equal(await page.isVisible('#featured'), false);
  await shot(page, 'search-zh');
  await setLang(page, 'en');
  await page.waitForSelector('#grid .card');
  await shot(page, 'search-en');
  await setLang(page, 'zh');

  await page.fill('#search', 'no such thing at all');
  await page.waitForSelector('#grid .empty');
  await assertClean(page);
  await page.context().close();
});

test('play detail: gallery with wrapping arrows, a cover alone without arrows, tabs through the text renderer', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await page.click('#grid .card[data-slug="play-2"] .card-title');
  await page.waitForSelector('.dialog.detail');
  assert.equal(await page.evaluate(() => location.hash), '#/play/play-2');
  assert.equal(await page.textContent('.counter'), '1 / 3');
  await page.click('.stage .prev');
  assert.equal(await page.textContent('.counter'), '3 / 3');
  await page.click('.stage .next');
  await page.click('.stage .next');
  assert.equal(await page.textContent('.counter'), '2 / 3');
  assert.equal(await page.$$eval('.thumbs .thumb-btn', (b) => b.length), 3);
  assert.match(await page.innerHTML('.prose'), /<h4>玩法亮点<\/h4><ul><li>/);
  await page.click('.tab[data-tab="usage"]');
  assert.match(await page.innerHTML('.prose'), /^<ol><li>刷入后设备会自动重启。<\/li>/);
  await page.click('.tab[data-tab="changelog"]');
  assert.match(await page.innerHTML('.prose'), /^<h4>v1.2<\/h4>/);
  await page.click('.tab[data-tab="intro"]');
  assert.match(await page.textContent('.fw-line'), /SHA-256 [0-9a-f]{16}…/);
  await page.click('.stage .next');
  await shot(page, 'detail-zh');
  await setLang(page, 'en');
  await page.waitForSelector('.dialog.detail');
  await shot(page, 'detail-en');
  await setLang(page, 'zh');

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.dialog.detail') && location.hash === '#/');
  await page.evaluate(() => (location.hash = '#/play/play-5'));
  await page.waitForSelector('.dialog.detail .stage img');
  assert.equal(await page.$('.stage .nav'), null);
  assert.equal(await page.$('.counter'), null);
  assert.equal(await page.$('.thumbs'), null);
  await page.click('.overlay', { position: { x: 10, y: 10 } });
  await page.waitForFunction(() => !document.querySelector('.dialog.detail'));
  await assertClean(page);
  await page.context().close();
});

test('a firmware that arrives elsewhere turns every install button of the play ready without a reload', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await page.evaluate(() => (window.__sameDocument = true));
  const slug = 'play-4';
  const sel = `[data-install="${slug}"]`;
  assert.equal(await page.getAttribute(`#grid ${sel}`, 'title'), '未下载');
  assert.equal(await page.$$eval(sel, (els) => els.length), 2); // the card and the featured row
  const r = await h.api('firmware/fetch', { slug });
  assert.equal(r.status, 200);
  await page.waitForFunction((s) => [...document.querySelectorAll(s)].every((b) => b.classList.contains('ready')), sel, {
    timeout: 20000,
  });
  assert.equal(await page.$$eval(sel, (els) => els.filter((b) => b.hasAttribute('title')).length), 0);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await assertClean(page);
  await page.context().close();
});

test('settings: usage, data, language segments, hidden settings by five taps, update notice', async () => {
  const page = await open('#/settings');
  await page.waitForSelector('#usage-list dd');
  await page.waitForFunction(() => !document.querySelector('#usage-list').textContent.includes('…'));
  assert.match(await page.textContent('#data-panel'), /完整/);
  const idx = await catalog();
  assert.match(await page.textContent('#data-panel'), new RegExp(` / ${idx.vezev.length}`));
  await shot(page, 'settings-zh');
  await page.click('.seg [data-lang="en"]');
  await page.waitForFunction(() => lang === 'en');
  assert.equal(await page.getAttribute('.seg [data-lang="en"]', 'aria-checked'), 'true');
  await shot(page, 'settings-en');
  await page.click('.seg [data-lang="zh"]');
  await page.waitForFunction(() => lang === 'zh');

  for (let i = 0; i < 5; i++) await page.click('#version-tap');
  await page.waitForSelector('#toast:not([hidden])');
  assert.equal(await page.textContent('#toast'), '已打开隐藏设置');
  assert.equal(await page.evaluate(() => localStorage.getItem('vezev-advanced')), '1');

  await page.click('[data-action="check-update"]');
  await page.waitForFunction(() => /3 个新玩法或更新/.test(document.querySelector('#data-panel').textContent), null, {
    timeout: 20000,
  });
  await page.waitForSelector('#topright .pill.amber');
  await shot(page, 'update-notice-zh');
  await setLang(page, 'en');
  await page.waitForFunction(() => /3 new or updated apps/.test(document.querySelector('#data-panel').textContent));
  await shot(page, 'update-notice-en');
  await page.click('#topnav a[href^="#/"]:nth-child(2)');
  await page.waitForSelector('#lib-banner .banner.amber');
  assert.match(await page.textContent('#lib-banner'), /3 new or updated apps are available/);
  await setLang(page, 'zh');
  await assertClean(page);
  await page.context().close();
});

test('API error codes are shown in the page language', async () => {
  const page = await open('#/settings');
  await page.waitForSelector('#lib-path');
  const cases = [
    ['zh', 'relative/folder', '目录无效。'],
    ['en', 'relative/folder', 'Invalid folder.'],
  ];
  for (const [l, dir, text] of cases) {
    await setLang(page, l);
    await page.fill('#lib-path', dir);
    await page.click('[data-action="change-dir"]');
    await page.waitForSelector('.dialog [data-mode="switch"]');
    await page.click('.dialog [data-mode="switch"]');
    await page.waitForFunction((want) => document.querySelector('#toast').textContent === want, text);
    assert.ok(await page.$eval('#toast', (e) => e.classList.contains('error')));
    await shot(page, 'error-' + l);
  }
  await setLang(page, 'zh');
  await assertClean(page);
  await page.context().close();
});
