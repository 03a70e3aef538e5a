// The install dialog against the whole program and simulated cards: a whole
// install from the library (fetch, port, agreement, progress, result, the
// card's flash compared with the image), a cable pulled mid-write and the
// retry after replugging, ports that come and go while the dialog is open,
// a card stuck in download mode, and fetches that are refused or throttled.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, setLang, shot } from '../lib/browser.mjs';
import { finished, sha256File, text, until, waitJob } from '../lib/jobs.mjs';

let h;
let browser;

before(async () => {
  [h, browser] = await Promise.all([
    startHarness({ args: ['-plays', '12', '-catalogue', 'showcase', '-sync'] }),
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

// Shoots the page in Chinese, then in English (waiting for `sel`), and
// goes back to Chinese.
async function shots(page, name, sel) {
  await shot(page, name + '-zh');
  await setLang(page, 'en');
  if (sel) await page.waitForSelector(sel);
  await shot(page, name + '-en');
  await setLang(page, 'zh');
  if (sel) await page.waitForSelector(sel);
}

// Holds the page's /api/state requests until release(): the page keeps
// showing what it last saw.
async function holdPolls(page) {
  let open;
  const gate = new Promise((r) => (open = r));
  // Unrouting may hand the held requests on first; either way they go on.
  const handler = (route) => gate.then(() => route.continue()).catch(() => {});
  await page.route('**/api/state', handler);
  return {
    async release() {
      open();
      await page.unroute('**/api/state', handler);
    },
  };
}

async function openInstall(page, slug) {
  await page.click(`#grid .card[data-slug="${slug}"] [data-action="flash"]`);
  await page.waitForSelector('#modal-body');
}

const chosenPort = (page) => page.$eval('#modal-body', (b) => b.querySelector('input[name="flash-port"]:checked')?.value || '');
const portPaths = (page) => page.$$eval('input[name="flash-port"]', (els) => els.map((e) => e.value));
const startDisabled = (page) => page.$eval('[data-action="start-flash"]', (b) => b.disabled);

async function refreshPorts(page) {
  await page.click('[data-action="scan-ports"]');
  await page.waitForFunction(() => S.flash.ports !== null && !S.flash.scanning);
}

test('a whole install from the library: the firmware is fetched, the port chosen, the card written and checked', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  const slug = h.slug;
  assert.ok(await page.$eval(`#grid [data-install="${slug}"]`, (b) => !b.classList.contains('ready')));

  // The page's polls wait until the fetch step has been looked at.
  const polls = await holdPolls(page);
  await openInstall(page, slug);
  await page.waitForSelector('#modal-body .waiting-line');
  assert.equal(await page.textContent('#modal-body .waiting-line'), await text(page, 'fetch_title'));
  assert.equal(await page.$$eval('.step-dots i.on', (d) => d.length), 1);
  await shots(page, 'install-fetch', '#modal-body .waiting-line');
  await polls.release();

  // The dialog moves on by itself, and the play's buttons elsewhere turn ready.
  await page.waitForSelector('.port-choice', { timeout: 30000 });
  await page.waitForFunction((s) => [...document.querySelectorAll(`[data-install="${s}"]`)].every((b) => b.classList.contains('ready')), slug);
  assert.equal(await chosenPort(page), h.port);
  assert.match(await page.textContent('.port-choice small'), /^\/dev\/ttyACM0 · 303a:1001$/);
  assert.equal(await page.textContent('.port-choice .chip'), 'ESP32-C3');
  assert.equal(await startDisabled(page), true, 'no agreement yet');
  await page.check('[data-action="flash-agree"]');
  assert.equal(await startDisabled(page), false);
  await shots(page, 'install-ports', '.port-choice');
  assert.equal(await page.isChecked('[data-action="flash-agree"]'), true, 'the agreement survives redraws');

  // Slow writes, so that the progress is seen moving.
  await h.command('slow 2');
  await page.click('[data-action="start-flash"]');
  await waitJob(h, (j) => j.stage === 'writing' && j.percent >= 10);
  await h.command('hold');
  await page.waitForFunction(() => /\d+%$/.test(document.querySelector('#modal-body .bar-figures')?.textContent || '') && S.server.flash.percent >= 10);
  assert.equal(await page.$$eval('.step-dots i.on', (d) => d.length), 2);
  assert.equal(await page.$('#modal-head [data-action="close-modal"]'), null, 'no close button while the job runs');
  await page.keyboard.press('Escape');
  assert.ok(await page.$('#modal-body .bar'), 'Escape does not close a running install');
  assert.equal(await page.textContent('#modal-body .phase'), (await text(page, 'stage_writing')) + '…');
  // A language switch draws the open dialog again in place.
  await page.$eval('#modal-root .dialog', (d) => (d.__kept = true));
  await shots(page, 'install-progress', '#modal-body .bar');
  assert.equal(await page.$eval('#modal-root .dialog', (d) => d.__kept === true), true);
  await h.command('release');
  await h.command('slow 0');

  const job = await waitJob(h, finished, { timeout: 120000 });
  assert.equal(job.stage, 'done', JSON.stringify(job));
  await page.waitForSelector('.result-mark.ok');
  assert.equal(await page.$$eval('.step-dots i.on', (d) => d.length), 3);
  // The image reaches into the identity area, which held the card's keys.
  assert.ok(await page.$('#modal-body [data-action="reveal-backup"]'));
  await shots(page, 'install-done', '.result-mark.ok');

  // The card's flash holds the image byte for byte.
  const image = join(h.library, 'vezev', slug, 'firmware.bin');
  const size = statSync(image).size;
  assert.equal(await h.command(`sha256 ${h.port} 0 ${size}`), sha256File(image));

  await page.click('#modal-body [data-action="close-modal"]');
  await page.waitForFunction(() => !S.modal);
  // The card is remembered with the play.
  await page.click('#topnav a[href="#/device"]');
  await page.waitForSelector('#my-devices .device-row');
  const title = await page.evaluate((s) => S.bySlug.get(s).title.zh, slug);
  assert.match(await page.textContent('#my-devices .device-row'), new RegExp('58:CF:79:12:34:56.*' + title));
  await assertClean(page);
  await page.context().close();
});

test('a cable pulled mid-write shows the failure with its advice; the retry works once the card is back', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await openInstall(page, h.slug);
  await page.waitForSelector('.port-choice');
  await page.check('[data-action="flash-agree"]');
  await h.command('slow 2');
  await page.click('[data-action="start-flash"]');
  await waitJob(h, (j) => j.stage === 'writing' && j.percent >= 5);
  await h.command('hold');
  await h.command(`unplug ${h.port}`);
  await h.command('release');
  await h.command('slow 0');
  const job = await waitJob(h, finished);
  assert.equal(job.stage, 'failed');
  assert.equal(job.errorCode, 'write');

  await page.waitForSelector('.result-mark.bad');
  assert.equal(await page.textContent('#modal-body .notice.red'), await text(page, 'err_flash_write'));
  assert.ok(await page.$('#modal-body [data-action="go-restore"]'));
  assert.ok(await page.$('#modal-head [data-action="close-modal"]'), 'a finished job may be closed');
  await shots(page, 'install-failed', '.result-mark.bad');

  await h.command(`replug ${h.port}`);
  await page.click('[data-action="flash-retry"]');
  await page.waitForSelector('.port-choice');
  assert.equal(await chosenPort(page), h.port);
  await page.check('[data-action="flash-agree"]');
  await page.click('[data-action="start-flash"]');
  assert.equal((await waitJob(h, finished, { timeout: 120000 })).stage, 'done');
  await page.waitForSelector('.result-mark.ok');
  const image = join(h.library, 'vezev', h.slug, 'firmware.bin');
  assert.equal(await h.command(`sha256 ${h.port} 0 ${statSync(image).size}`), sha256File(image));
  await page.click('#modal-body [data-action="close-modal"]');
  await assertClean(page);
  await page.context().close();
});

test('ports that come and go while the dialog is open: the choice follows the recommended port', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await openInstall(page, h.slug);
  await page.waitForSelector('.port-choice');
  assert.deepEqual(await portPaths(page), [h.port]);

  // Another vendor's adapter appears and is seen by the scan of its own;
  // its name and serial number hold markup and control characters.
  const label = 'CP2102 <img src=x onerror=alert(1)> "&\u0007\u001b[31m';
  await h.command('foreign /dev/ttyUSB0 ' + label);
  await page.waitForFunction(() => document.querySelectorAll('.port-choice').length === 2, null, { timeout: 10000 });
  assert.deepEqual(await portPaths(page), [h.port, '/dev/ttyUSB0']);
  assert.equal(await chosenPort(page), h.port);
  assert.equal(await page.$('#modal-body .notice.amber + .port-list'), null, 'no "no AI Velmora" notice');

  // Only the adapter is left: it is chosen, with the warning.
  await h.command(`unplug ${h.port}`);
  await refreshPorts(page);
  assert.deepEqual(await portPaths(page), ['/dev/ttyUSB0']);
  assert.equal(await chosenPort(page), '/dev/ttyUSB0');
  assert.equal(await page.textContent('.port-choice b'), label);
  assert.equal(await page.getAttribute('.port-choice', 'title'), label, 'the serial number as a tooltip');
  assert.equal(await page.$('.port-list img'), null);
  assert.equal(await page.textContent('#modal-body [data-part="ports"] .notice'), await text(page, 'no_velmora'));
  await shots(page, 'install-other-port', '.port-choice');

  // The card comes back: the chosen adapter stays chosen while it is listed.
  await h.command(`replug ${h.port}`);
  await refreshPorts(page);
  assert.equal(await chosenPort(page), '/dev/ttyUSB0');
  await page.click(`.port-choice:has(input[value="${h.port}"])`);
  assert.equal(await chosenPort(page), h.port);
  await page.click('.port-choice:has(input[value="/dev/ttyUSB0"])');
  await h.command('unplug /dev/ttyUSB0');
  await refreshPorts(page);
  assert.equal(await chosenPort(page), h.port, 'the choice moves to the recommended port');

  // A second card; then the first one re-enumerates under a new name.
  await h.command('plug /dev/ttyACM1');
  await refreshPorts(page);
  assert.deepEqual(await portPaths(page), [h.port, '/dev/ttyACM1']);
  assert.equal(await chosenPort(page), h.port);
  await h.command(`reenumerate ${h.port} /dev/ttyACM2`);
  await refreshPorts(page);
  assert.deepEqual(await portPaths(page), ['/dev/ttyACM1', '/dev/ttyACM2']);
  assert.equal(await chosenPort(page), '/dev/ttyACM1');

  // A listing that fails empties the list and says so once.
  await h.command('ports fail');
  await refreshPorts(page);
  assert.equal(await page.textContent('#modal-body [data-part="ports"] .notice'), await text(page, 'no_ports'));
  assert.equal(await page.textContent('#toast'), await text(page, 'err_worker'));
  assert.equal(await startDisabled(page), true);
  await shots(page, 'install-no-ports', '#modal-body [data-part="ports"] .notice');
  await h.command('ports ok');
  await refreshPorts(page);
  assert.deepEqual(await portPaths(page), ['/dev/ttyACM1', '/dev/ttyACM2']);

  // Put the bench back as the other tests expect it: one card on ttyACM0.
  await h.command('unplug /dev/ttyACM1');
  await h.command(`reenumerate /dev/ttyACM2 ${h.port}`);
  await page.click('#modal-head [data-action="close-modal"]');
  await page.waitForFunction(() => !S.modal && !S.flash.scanTimer);
  await assertClean(page);
  await page.context().close();
});

test('a card stuck in download mode is installed and told to be replugged', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  const slug = 'play-3';
  await h.command(`stuck ${h.port} on`);
  await openInstall(page, slug);
  await page.waitForSelector('.port-choice', { timeout: 30000 });
  await page.check('[data-action="flash-agree"]');
  await page.click('[data-action="start-flash"]');
  const job = await waitJob(h, finished, { timeout: 120000 });
  await h.command(`stuck ${h.port} off`);
  assert.equal(job.stage, 'done', JSON.stringify(job));
  assert.equal(job.restarted, undefined);
  await page.waitForSelector('.result-mark.ok');
  assert.equal(await page.textContent('#modal-body .notice.amber'), await text(page, 'flash_done_replug'));
  await shots(page, 'install-replug', '.result-mark.ok');
  await page.click('#modal-body [data-action="close-modal"]');
  await assertClean(page);
  await page.context().close();
});

test('a fetch refused while a sync runs can be retried; a throttled fetch shows its countdown', async () => {
  const page = await open();
  await page.waitForSelector('#grid .card');
  await h.command('latency 2000');
  assert.equal((await h.api('sync/start', {})).status, 200);
  await until(async () => (await h.api('state')).json.sync.running, { what: 'the sync' });
  await openInstall(page, 'play-5');
  await page.waitForSelector('#modal-body .notice.red');
  assert.equal(await page.textContent('#modal-body .notice.red'), await text(page, 'err_busy'));
  await h.command('latency 0');
  await page.waitForFunction(() => !S.server.sync.running, null, { timeout: 60000 });
  await page.click('[data-action="fetch-retry"]');
  await page.waitForSelector('.port-choice', { timeout: 30000 });
  await page.click('#modal-head [data-action="close-modal"]');

  // The firmware server says "too many requests, come back in 2 minutes".
  await h.command('fault /files/ 429 120 1');
  await openInstall(page, 'play-6');
  await page.waitForFunction(() => /1:5\d|2:00/.test(document.querySelector('#modal-body .notice.red')?.textContent || ''), null, {
    timeout: 30000,
  });
  assert.match(await page.textContent('#modal-body .notice.red'), /^固件服务器繁忙，请在 (1:5\d|2:00) 后重试。$/);
  await shots(page, 'install-fetch-wait', '#modal-body .notice.red');
  // The gate is still closed: the retry waits again without asking the site.
  await page.click('[data-action="fetch-retry"]');
  await page.waitForSelector('#modal-body .notice.red');
  assert.equal((await h.api('state')).json.fetch.errorCode, 'rate_limited');
  await page.click('#modal-head [data-action="close-modal"]');
  await assertClean(page);
  await page.context().close();
});
