// The Device and Tools pages in a program with native pickers: the USB
// status from the port list, the cards remembered in the browser, the
// file picker of a local firmware, showing backups in the file manager,
// the rows that need Bluetooth, the installer row, the busy rule and the
// hidden batch download.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, setLang, shot } from '../lib/browser.mjs';
import { finished, text, until, waitJob } from '../lib/jobs.mjs';

let h;
let browser;

before(async () => {
  [h, browser] = await Promise.all([
    startHarness({ args: ['-plays', '30', '-catalogue', 'showcase', '-sync', '-native'] }),
    launch(),
  ]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
});

async function open(hash, seed) {
  const page = await openPage(browser);
  if (seed) await page.context().addInitScript((v) => localStorage.setItem('vezev-devices', v), JSON.stringify(seed));
  await page.goto(h.url + hash);
  await ready(page);
  return page;
}

async function shots(page, name, sel) {
  await shot(page, name + '-zh');
  await setLang(page, 'en');
  if (sel) await page.waitForSelector(sel);
  await shot(page, name + '-en');
  await setLang(page, 'zh');
  if (sel) await page.waitForSelector(sel);
}

// The USB card as the page shows it: pill colour, pill text, line below.
const usb = (page) =>
  page.$eval('[data-usb-card]', (c) => {
    const pill = c.querySelector('.pill');
    return [pill.classList[1], pill.textContent, c.querySelector('.usb-text small')?.textContent || ''];
  });

// The USB card once it shows `want`: one poll of the page is asked for at
// once (its own 3-second timer may have one under way, which is then
// awaited instead).
async function usbIs(page, want) {
  await page.evaluate(() => pollUsb());
  await page
    .waitForFunction(
      (w) => {
        const c = document.querySelector('[data-usb-card]');
        const pill = c && c.querySelector('.pill');
        const got = pill ? [pill.classList[1], pill.textContent, c.querySelector('.usb-text small')?.textContent || ''] : [];
        return JSON.stringify(got) === JSON.stringify(w);
      },
      want,
      { timeout: 10000 },
    )
    .catch(() => {});
  assert.deepEqual(await usb(page), want);
}

const day = (i) => new Date(Date.UTC(2024, 0, 1 + i)).toISOString();
// Twenty remembered cards, newest first; the bench's card is the eighth.
const seeded = Array.from({ length: 20 }, (_, i) => ({
  mac: i === 7 ? '58:cf:79:12:34:56' : `58:cf:79:00:00:${String(i).padStart(2, '0')}`,
  flash: '8MB',
  last: i === 7 ? { zh: '旧玩法', en: 'Old app' } : null,
  at: day(40 - i),
}));

test('the USB status follows the port list: one card, two, another vendor, none, a failed listing', async () => {
  const page = await open('#/device', seeded.slice(0, 3));
  await page.waitForSelector('[data-usb-card] .pill.green');
  assert.deepEqual(await usb(page), ['green', '已连接', 'USB JTAG/serial debug unit · /dev/ttyACM0']);
  assert.equal(await page.$$eval('#my-devices .device-row', (r) => r.length), 3);
  assert.match(await page.textContent('#my-devices .device-row'), /AI Velmora · 58:CF:79:00:00:00.*8MB/);
  await page.click('details.help summary');
  assert.equal(await page.$$eval('details.help li', (l) => l.length), 5);
  assert.match(await page.textContent('details.help li:nth-child(4)'), /dialout/);
  await shots(page, 'device', '[data-usb-card] .pill.green');

  // A second card is seen by the page's own 3-second poll.
  await h.command('plug /dev/ttyACM1');
  await page.waitForSelector('[data-usb-card] .pill.amber', { timeout: 10000 });
  assert.deepEqual(await usb(page), ['amber', '已连接', '连接了 2 台设备，请一次只连接一台。']);
  await shots(page, 'device-many', '[data-usb-card] .pill.amber');

  await h.command('unplug /dev/ttyACM1');
  await h.command(`unplug ${h.port}`);
  await h.command('foreign /dev/ttyUSB0 <b>CH340</b>');
  await usbIs(page, ['amber', '未识别的设备', '找到了串口设备，但看起来不是 AI Velmora。']);
  await setLang(page, 'en');
  assert.deepEqual(await usb(page), ['amber', 'Unknown device', 'A serial port was found, but it doesn\'t look like an AI Velmora.']);
  await setLang(page, 'zh');

  await h.command('unplug /dev/ttyUSB0');
  await usbIs(page, ['grey', '未连接', '用能传数据的 USB 线连接 AI Velmora。']);
  await shots(page, 'device-none', '[data-usb-card] .pill.grey');

  // A listing that fails shows "not connected", not an error.
  await h.command(`replug ${h.port}`);
  await usbIs(page, ['green', '已连接', 'USB JTAG/serial debug unit · /dev/ttyACM0']);
  await h.command('ports fail');
  await usbIs(page, ['grey', '未连接', '用能传数据的 USB 线连接 AI Velmora。']);
  assert.equal(await page.$('#toast:not([hidden])'), null);
  await h.command('ports ok');

  // The poll runs only while a page that shows it is open.
  assert.ok(await page.evaluate(() => USB.timer));
  await page.click('#topnav a[href^="#/?"], #topnav a[href="#/"]');
  await page.waitForFunction(() => USB.timer === null);

  // No backup made yet.
  await page.goto(h.url + '#/tools/backups');
  await page.waitForSelector('#backups-list .empty-line');
  assert.equal(await page.textContent('#backups-list'), await text(page, 'backups_empty'));
  await shots(page, 'backups-empty', '#backups-list .empty-line');
  await assertClean(page);
  await page.context().close();
});

test('remembered cards: a card seen again moves to the top with its last app; the 21st pushes the oldest out', async () => {
  const page = await open('#/device', seeded);
  await page.waitForSelector('#my-devices .device-row');
  assert.equal(await page.$$eval('#my-devices .device-row', (r) => r.length), 20);

  // A local file through the native picker: not a play, so the card keeps its last app.
  const file = join(h.root, 'fw', 'picked.bin');
  mkdirSync(join(h.root, 'fw'), { recursive: true });
  assert.equal((await h.api('firmware/fetch', { slug: 'play-2' })).status, 200);
  await until(async () => (await h.api('state')).json.fetch.done, { what: 'the firmware' });
  copyFileSync(join(h.library, 'vezev', 'play-2', 'firmware.bin'), file);
  await page.click('[data-action="tool-local"]');
  await page.waitForSelector('.port-choice');
  assert.equal(await page.$('#file-path'), null, 'the window has a file picker');
  await page.check('[data-action="flash-agree"]');
  assert.equal(await page.isDisabled('[data-action="start-flash"]'), true, 'no file yet');
  await h.command(`pick ${file}`);
  await page.click('[data-action="file-pick"]');
  await page.waitForFunction(() => document.querySelector('.file-text b')?.textContent === 'picked.bin');
  assert.equal(await page.textContent('[data-action="file-pick"] span'), await text(page, 'file_change'));
  await shots(page, 'local-file-native', '.file-text');
  await page.click('[data-action="start-flash"]');
  assert.equal((await waitJob(h, finished, { timeout: 60000 })).stage, 'done');
  await page.waitForSelector('.result-mark.ok');
  await page.click('#modal-body [data-action="close-modal"]');
  await page.waitForFunction(() => document.querySelector('#my-devices .device-row b').textContent === 'AI Velmora · 58:CF:79:12:34:56');
  assert.match(await page.textContent('#my-devices .device-row small'), /上次刷入：旧玩法/);
  assert.equal(await page.$$eval('#my-devices .device-row', (r) => r.length), 20);

  // Another card, new to this browser, gets a play.
  await h.command(`unplug ${h.port}`);
  await h.command('plug /dev/ttyACM1');
  // Fetched after the index was written: ready on a freshly loaded page too.
  const fresh = await open('#/');
  await fresh.waitForSelector('#grid .card[data-slug="play-2"] [data-install].ready');
  await fresh.context().close();
  await page.goto(h.url + '#/');
  await page.waitForSelector('#grid .card');
  await page.click('#grid .card[data-slug="play-2"] [data-action="flash"]');
  await page.waitForSelector('.port-choice');
  assert.equal(await page.$eval('input[name="flash-port"]:checked', (e) => e.value), '/dev/ttyACM1');
  await page.check('[data-action="flash-agree"]');
  await page.click('[data-action="start-flash"]');
  assert.equal((await waitJob(h, finished, { timeout: 60000 })).stage, 'done');
  await page.waitForSelector('.result-mark.ok');
  await page.click('#modal-body [data-action="close-modal"]');
  await page.click('#topnav a[href="#/device"]');
  await page.waitForSelector('#my-devices .device-row');
  const rows = await page.$$eval('#my-devices .device-row b', (r) => r.map((b) => b.textContent));
  assert.equal(rows.length, 20);
  assert.deepEqual(rows.slice(0, 2), ['AI Velmora · 58:CF:79:AB:CD:EF', 'AI Velmora · 58:CF:79:12:34:56']);
  const title = await page.evaluate(() => S.bySlug.get('play-2').title.zh);
  assert.match(await page.textContent('#my-devices .device-row small'), new RegExp('上次刷入：' + title));
  assert.ok(!rows.includes('AI Velmora · 58:CF:79:00:00:19'), 'the oldest is gone');

  await page.click('#my-devices .device-row:nth-child(2) [data-action="forget-device"]');
  assert.equal(await page.$$eval('#my-devices .device-row', (r) => r.length), 19);
  const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('vezev-devices')).map((d) => d.mac));
  assert.ok(!kept.includes('58:cf:79:12:34:56'));

  await h.command('unplug /dev/ttyACM1');
  await h.command(`plug ${h.port} ${h.mac}`);
  await assertClean(page);
  await page.context().close();
});

test('in the window, backups and the backup folder are shown in the file manager; the folder is picked', async () => {
  const session = join(h.backups, '20240315-093000-a1b2c3d4e5f6-firmware-backup');
  mkdirSync(session, { recursive: true });
  writeFileSync(join(session, 'AI-Velmora-a1b2c3d4e5f6-20240315-093000-full-flash.bin'), Buffer.alloc(4096, 0xff));
  const page = await open('#/tools/backups');
  await page.waitForSelector('.backup-row [data-action="backup-show"]');
  await page.click('.backup-row [data-action="backup-show"]');
  await until(async () => JSON.parse(await h.command('revealed')).includes(session), { what: 'the session revealed' });
  await shots(page, 'backups-native', '.backup-row');

  await page.click('a.back');
  await page.click('a.tool-row[href="#/tools/restore"]');
  await page.waitForSelector('.options code.path');
  assert.equal(await page.textContent('.options code.path'), h.backups);
  await page.click('.options [data-action="reveal-backup"]');
  await until(async () => JSON.parse(await h.command('revealed')).includes(h.backups), { what: 'the folder revealed' });

  const other = join(h.root, 'other-backups');
  mkdirSync(other);
  await h.command(`pick ${other}`);
  await page.click('[data-action="backup-dir-change"]');
  await page.waitForFunction((d) => document.querySelector('.options code.path').textContent === d, other);
  await h.command(`pick ${h.backups}`);
  await page.click('[data-action="backup-dir-change"]');
  await page.waitForFunction((d) => S.server.restore.backupDir === d, h.backups);
  await h.command('pick');
  await assertClean(page);
  await page.context().close();
});

test('tools: where the rows lead, the installer needs its play, nothing opens during a job, the batch download', async () => {
  const page = await open('#/tools');
  await page.waitForSelector('.tool-row');
  // The program has its Bluetooth bridge (over simulated cards here), so
  // the rows that need it lead on too.
  assert.equal(await page.evaluate(() => S.server.ble), true);
  assert.equal(await page.$$eval('.tool-row.off', (r) => r.length), 0);
  assert.deepEqual(await page.$$eval('.tool-row', (r) => r.map((x) => x.getAttribute('href') || x.getAttribute('data-action'))), [
    '#/device',
    '#/tools/restore',
    'tool-local',
    '#/tools/backup',
    '#/tools/backups',
    '#/tools/restore',
    'tool-installer',
    '#/device',
    '#/tools/blufi',
  ]);
  await shots(page, 'tools', '.tool-row');
  await page.click('[data-action="tool-installer"]');
  await page.waitForSelector('#toast:not([hidden])');
  assert.equal(await page.textContent('#toast'), await text(page, 'installer_missing'));

  // A backup that waits on a held line: no install opens meanwhile.
  await h.command('hold');
  assert.equal((await h.api('firmware-backup/start', {})).status, 200);
  await page.waitForFunction(() => S.server.flash.active);
  await page.goto(h.url + '#/');
  await page.waitForSelector('#grid .card');
  await page.click('#grid .card [data-action="flash"]');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === t('err_busy'));
  assert.equal(await page.evaluate(() => S.modal), null);
  await h.command('release');
  await h.api('restore/cancel', {});
  await waitJob(h, finished, { timeout: 120000 });
  await h.api('flash/reset', {});

  // The hidden batch download: sixteen plays of the first screen.
  await page.evaluate(() => localStorage.setItem('vezev-advanced', '1'));
  await page.goto(h.url + '#/settings');
  await page.reload();
  await ready(page);
  await page.waitForSelector('#batch-panel [data-action="batch-start"]');
  assert.equal(await page.textContent('#batch-panel p.muted'), await text(page, 'batch_lead', 16));
  assert.equal(await page.isDisabled('[data-action="batch-start"]'), false);
  await page.click('[data-action="batch-start"]');
  await until(async () => {
    const b = (await h.api('state')).json.batch;
    return !b.running && b.total === 16;
  }, { timeout: 120000, what: 'the batch' });
  await page.waitForFunction(() => /^已完成 16 \/ 16$/.test(document.querySelector('#batch-panel .batch-status')?.textContent || ''));
  await shots(page, 'settings-batch', '#batch-panel .batch-status');

  // Not while a sync runs.
  await h.command('latency 3000');
  assert.equal((await h.api('sync/start', {})).status, 200);
  await page.waitForFunction(() => S.server.sync.running && document.querySelector('[data-action="batch-start"]').disabled, null, { timeout: 20000 });
  await h.command('latency 0');
  await page.waitForFunction(() => !S.server.sync.running, null, { timeout: 60000 });
  await assertClean(page);
  await page.context().close();
});
