// A hostile catalogue: markup, scripts, event handlers, javascript: links and
// 10,000-character texts in every text field, broken and missing pictures,
// missing optional fields. The pages show the text as text, run nothing and
// stay usable.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, shot } from '../lib/browser.mjs';

let h;
let browser;

before(async () => {
  [h, browser] = await Promise.all([
    startHarness({ args: ['-plays', '15', '-gallery', '2', '-catalogue', 'hostile', '-sync'] }),
    launch(),
  ]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
});

test('every text shows literally, nothing runs, broken pictures hide, and the pages stay usable', async () => {
  const page = await openPage(browser);
  await page.goto(h.url);
  await ready(page);
  await page.waitForSelector('#grid .card');
  const idx = (await h.api('catalog')).json;
  assert.equal(idx.vezev.length, 15);

  // Titles arrive as text: the markup is in textContent, no element was made of it.
  const first = await page.$eval('#grid .card[data-slug="play-0"] .card-title', (e) => e.textContent);
  assert.equal(first, idx.vezev.find((p) => p.slug === 'play-0').title.zh);
  assert.ok(first.length >= 10000);
  assert.ok(first.includes('<script>alert(1)</script>'));
  const made = await page.evaluate(() => ({
    scripts: document.querySelectorAll('#app script, #modal-root script').length,
    iframes: document.querySelectorAll('iframe, form, style').length,
    handlers: [...document.querySelectorAll('#app *')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')))
      .length,
    links: [...document.querySelectorAll('a[href]')].filter((a) => !a.getAttribute('href').startsWith('#')).length,
  }));
  assert.deepEqual(made, { scripts: 0, iframes: 0, handlers: 0, links: 0 });

  // Cards keep their size whatever the text length.
  const heights = await page.$$eval('#grid .card', (cards) => cards.map((c) => c.getBoundingClientRect().height));
  assert.ok(Math.max(...heights) < 600, 'card heights ' + heights.join(','));
  const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.equal(pageWidth, 1280);

  // Pictures whose bytes are no picture are hidden; a play without pictures has none.
  await page.$eval('#grid .card[data-slug="play-1"]', (c) => c.scrollIntoView());
  await page.waitForFunction(() => document.querySelector('#grid .card[data-slug="play-1"] .thumb img.broken'));
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.equal(await page.$('#grid .card[data-slug="play-0"] .thumb img'), null);
  // No firmware: a disabled button without a tooltip.
  const noFw = await page.$eval('#grid .card[data-slug="play-2"] [data-install]', (b) => [b.disabled, b.hasAttribute('title'), b.textContent]);
  assert.deepEqual(noFw, [true, false, '暂无固件']);
  await shot(page, 'hostile-library-zh');

  // Every detail opens, every tab renders, the dialog closes again.
  // One play of each kind (no pictures, broken pictures, no author and firmware, links as pictures, plain).
  for (const p of idx.vezev.filter((x) => ['play-0', 'play-1', 'play-2', 'play-3', 'play-4'].includes(x.slug))) {
    await page.evaluate((slug) => (location.hash = '#/play/' + encodeURIComponent(slug)), p.slug);
    await page.waitForSelector('.dialog.detail .detail-title');
    for (const tab of ['usage', 'changelog', 'intro']) await page.click(`.tab[data-tab="${tab}"]`);
    assert.ok((await page.textContent('.prose')).includes('<img src=x onerror=alert(2)>'));
    if (p.slug === 'play-1') {
      await page.waitForFunction(() => document.querySelector('.stage > img.broken'));
      await shot(page, 'hostile-detail-zh');
    }
    await page.click('[data-action="close-detail"]');
    await page.waitForFunction(() => !document.querySelector('.dialog.detail'));
  }

  // Search with markup in the query, sorting and categories still work.
  await page.fill('#search', '<script> onerror');
  await page.waitForFunction(() => S.view.q === '<script> onerror');
  assert.equal(await page.$$eval('#grid .card', (c) => c.length), 15);
  await page.fill('#search', '');
  for (const sort of ['downloads', 'hearts', 'comments', 'newest']) {
    await page.click(`.sort [data-sort="${sort}"]`);
    await page.waitForFunction((s) => S.view.sort === s, sort);
  }
  await page.click('.side-item[data-cat="topic:must-play"]');
  await page.waitForFunction(() => S.view.cat === 'topic:must-play');
  await assertClean(page);
  await page.context().close();
});
