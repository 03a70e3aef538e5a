// The restore and backup pages, the backup list and the two flash targets
// that are not library plays, against the whole program and simulated
// cards: a factory restore with and without a full backup, a wait for a
// card that is stopped, a backup written back (and refused on another
// card), deleting a backup, a local file typed in by path, and input that
// must stay text (port labels, job logs, backup names).
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startHarness } from '../lib/harness.mjs';
import { assertClean, launch, openPage, ready, setLang, shot } from '../lib/browser.mjs';
import { finished, sha256File, text, until, waitJob } from '../lib/jobs.mjs';

let h;
let browser;

before(async () => {
  [h, browser] = await Promise.all([startHarness({ args: ['-plays', '6', '-catalogue', 'showcase', '-sync'] }), launch()]);
});

after(async () => {
  await browser?.close();
  await h?.stop();
});

async function open(hash) {
  const page = await openPage(browser);
  await page.goto(h.url + hash);
  await ready(page);
  return page;
}

// Shoots in Chinese, then in English (running `inEnglish` there), and goes
// back to Chinese.
async function shots(page, name, sel, inEnglish) {
  await shot(page, name + '-zh');
  await setLang(page, 'en');
  if (sel) await page.waitForSelector(sel);
  await shot(page, name + '-en');
  if (inEnglish) await inEnglish();
  await setLang(page, 'zh');
  if (sel) await page.waitForSelector(sel);
}

const sessions = () => (existsSync(h.backups) ? readdirSync(h.backups).filter((n) => /^\d{8}-\d{6}-[0-9a-f]{12}/.test(n)).sort() : []);

test('a factory restore with a full backup, then one without; the log shows a hostile port name as text', async () => {
  const page = await open('#/tools/restore');
  await page.waitForSelector('#restore-main [data-action="restore-confirm"]');
  assert.equal(await page.$$eval('#restore-main .steps li', (l) => l.length), 2);
  assert.equal(await page.isChecked('#restore-full'), true, 'a full backup is the default');
  assert.equal(await page.textContent('.options .kv dd'), 'AI-Velmora-Factory-Default-v1.1.2');
  assert.equal(await page.inputValue('#backup-path'), h.backups);
  await shots(page, 'restore-idle', '#restore-main [data-action="restore-confirm"]');

  await page.click('[data-action="restore-confirm"]');
  assert.equal(await page.textContent('#restore-main .notice.amber'), await text(page, 'restore_confirm'));
  await shots(page, 'restore-confirm', '#restore-main [data-action="restore-go"]');
  await h.command('slow 1');
  await page.click('[data-action="restore-go"]');

  // Reading the whole flash first: measured, and it can still be stopped.
  await waitJob(h, (j) => j.stage === 'backup' && j.percent >= 5, { timeout: 60000 });
  await h.command('hold');
  await page.waitForFunction(() => S.server.flash.stage === 'backup' && document.querySelector('#restore-main .running-head'));
  assert.ok(await page.$('#restore-main [data-action="restore-cancel"]'));
  assert.equal(await page.isDisabled('#restore-full'), true, 'the box is locked while a job runs');
  await shots(page, 'restore-running', '#restore-main .running-head');
  await h.command('release');

  // Writing: no stop button any more.
  await waitJob(h, (j) => j.stage === 'writing', { timeout: 60000 });
  await h.command('hold');
  await page.waitForFunction(() => S.server.flash.stage === 'writing' && document.querySelector('#restore-main .running-head'));
  assert.equal(await page.$('#restore-main [data-action="restore-cancel"]'), null);
  await h.command('release');
  await h.command('slow 0');

  const first = await waitJob(h, finished, { timeout: 120000 });
  assert.equal(first.stage, 'done', JSON.stringify(first));
  assert.equal(first.cardid, 'keys');
  await page.waitForSelector('#restore-main .result-mark.ok');
  assert.equal(await page.$('#restore-main .notice.amber'), null, 'no identity notice for a card with its keys');
  await shots(page, 'restore-done', '#restore-main .result-mark.ok');
  const [s1] = sessions();
  assert.ok(existsSync(join(h.backups, s1, 'full-flash-before-restore.bin')));
  assert.ok(existsSync(join(h.backups, s1, 'factory-restore-report.txt')));

  // The next card calls itself something odd; its name reaches the log.
  const hostile = '<img src=x onerror=alert(1)><b>JTAG</b>\u0007\u001b[31m';
  await h.command(`unplug ${h.port}`);
  await h.command(`plug ${h.port} 58:cf:79:12:34:57 ${hostile}`);
  await page.click('[data-action="restore-reset"]');
  await page.waitForSelector('#restore-main [data-action="restore-confirm"]');
  await page.uncheck('#restore-full');
  await page.click('[data-action="restore-confirm"]');
  await page.click('[data-action="restore-go"]');
  const second = await waitJob(h, finished, { timeout: 120000 });
  assert.equal(second.stage, 'done', JSON.stringify(second));
  await page.waitForSelector('#restore-main .result-mark.ok');
  const s2 = sessions().find((s) => s !== s1);
  assert.ok(s2);
  assert.equal(existsSync(join(h.backups, s2, 'full-flash-before-restore.bin')), false);
  await page.click('#restore-main details.log summary');
  const log = await page.textContent('#restore-main details.log pre');
  assert.ok(log.includes(hostile), 'the port name is in the log as written');
  assert.equal(await page.$('#restore-main details.log img, #restore-main details.log b'), null);
  // The log stays open across redraws.
  await page.click('[data-action="restore-reset"]');
  await page.waitForSelector('#restore-main [data-action="restore-confirm"]');
  assert.equal(await page.evaluate(() => S.restore.logOpen), true);

  // The card of the other tests comes back.
  await h.command(`unplug ${h.port}`);
  await h.command(`plug ${h.port} ${h.mac}`);
  await assertClean(page);
  await page.context().close();
});

test('waiting for a card: two cards are one too many; stopping ends it without writing', async () => {
  const page = await open('#/tools/restore');
  await h.command('plug /dev/ttyACM1');
  await page.waitForSelector('#restore-main [data-action="restore-confirm"]');
  await page.uncheck('#restore-full');
  await page.click('[data-action="restore-confirm"]');
  await page.click('[data-action="restore-go"]');
  await waitJob(h, (j) => j.stage === 'waiting' && j.hint === 'multiple');
  await page.waitForFunction(() => S.server.flash.hint === 'multiple' && document.querySelector('#restore-main .waited'));
  assert.equal(await page.textContent('#restore-main .running-head h3'), await text(page, 'r_waiting'));
  assert.equal(await page.textContent('#restore-main .running-head + .muted'), await text(page, 'r_multiple'));
  assert.ok(await page.$('#restore-main .bar.sweep'));
  assert.match(await page.textContent('#restore-main .waited'), /^已等待 \d+ 秒（最多 150 秒）$/);
  await shots(page, 'restore-waiting', '#restore-main .waited');
  await page.click('[data-action="restore-cancel"]');
  const job = await waitJob(h, finished);
  assert.equal(job.stage, 'cancelled');
  await page.waitForFunction(() => document.querySelector('#restore-main .view-head h3')?.textContent === t('r_cancelled'));
  await shots(page, 'restore-cancelled', '#restore-main .view-head');
  await h.command('unplug /dev/ttyACM1');
  await assertClean(page);
  await page.context().close();
});

test('a cable pulled while the flash is read: the backup and the restore fail, say why and offer a retry', async () => {
  // Pulled once the job reads, with the line held so that it is mid-read.
  const pullWhileReading = async () => {
    await waitJob(h, (j) => j.stage === 'backup' && j.percent >= 2, { timeout: 60000 });
    await h.command('hold');
    await h.command(`unplug ${h.port}`);
    await h.command('release');
    await h.command('slow 0');
    const job = await waitJob(h, finished);
    await h.command(`replug ${h.port}`);
    return job;
  };

  const page = await open('#/tools/backup');
  await page.waitForSelector('#backup-main [data-action="backup-go"]');
  await h.command('slow 1');
  await page.click('[data-action="backup-go"]');
  const backup = await pullWhileReading();
  assert.equal(backup.stage, 'failed', JSON.stringify(backup));
  await page.waitForSelector('#backup-main .result-mark.bad');
  assert.equal(await page.textContent('#backup-main .notice.red'), await text(page, 'err_' + backup.errorCode));
  assert.ok(await page.$('#backup-main [data-action="backup-go"]'), 'a retry');
  await shots(page, 'backup-failed', '#backup-main .result-mark.bad');

  await page.goto(h.url + '#/tools/restore');
  await page.waitForSelector('#restore-main [data-action="restore-confirm"]');
  await page.click('[data-action="restore-confirm"]');
  await h.command('slow 1');
  await page.click('[data-action="restore-go"]');
  const restore = await pullWhileReading();
  assert.equal(restore.stage, 'failed', JSON.stringify(restore));
  await page.waitForSelector('#restore-main .result-mark.bad');
  assert.equal(await page.textContent('#restore-main .notice.red'), await text(page, 'err_' + restore.errorCode));
  assert.ok((await page.textContent('#restore-main')).includes(await text(page, 'r_failed_sub')));
  // The backup folder is offered when the job names its session.
  assert.equal(!!(await page.$('#restore-main [data-action="reveal-backup"]')), !!restore.session);
  await shots(page, 'restore-failed', '#restore-main .result-mark.bad');
  await page.uncheck('#restore-full');
  await page.click('[data-action="restore-retry"]');
  assert.equal((await waitJob(h, finished, { timeout: 120000 })).stage, 'done');
  await page.waitForSelector('#restore-main .result-mark.ok');
  await assertClean(page);
  await page.context().close();
});

test('a backup, written back from the list; refused on another card; deleted after a question', async () => {
  const page = await open('#/tools/backup');
  await page.waitForSelector('#backup-main [data-action="backup-go"]');
  await shots(page, 'backup-idle', '#backup-main [data-action="backup-go"]');
  await h.command('slow 1');
  await page.click('[data-action="backup-go"]');
  await waitJob(h, (j) => j.stage === 'backup' && j.percent >= 5, { timeout: 60000 });
  await h.command('hold');
  await page.waitForFunction(() => /\d+%/.test(document.querySelector('#backup-main .bar-figures')?.textContent || ''));
  await shots(page, 'backup-running', '#backup-main .running-head');

  // Nothing else starts or opens while the backup runs.
  await page.goto(h.url + '#/tools/restore');
  await page.waitForSelector('#restore-main .notice.amber');
  assert.equal(await page.textContent('#restore-main .notice.amber'), await text(page, 'r_busy_backup'));
  assert.equal(await page.$('#restore-main [data-action="restore-confirm"]'), null);
  await shots(page, 'restore-busy', '#restore-main .notice.amber');
  await page.click('#topnav a[href="#/tools"]');
  await page.click('[data-action="tool-local"]');
  await page.waitForSelector('#toast:not([hidden])');
  assert.equal(await page.textContent('#toast'), await text(page, 'err_busy'));
  assert.equal(await page.evaluate(() => S.modal), null);
  await page.goto(h.url + '#/tools/backup');
  await h.command('release');
  await h.command('slow 0');

  const done = await waitJob(h, finished, { timeout: 120000 });
  assert.equal(done.stage, 'done', JSON.stringify(done));
  await page.waitForSelector('#backup-main .result-mark.ok');
  assert.equal(await page.getAttribute('#backup-main .saved-to code', 'title'), done.file);
  await shots(page, 'backup-done', '#backup-main .result-mark.ok');

  // Newest first: the backup (after it, any image saved before a restore).
  await page.click('.options [href="#/tools/backups"]');
  await page.waitForSelector('.backup-row');
  const rows = await page.$$eval('.backup-row', (r) => r.length);
  assert.equal(await page.textContent('.backup-row .chip'), '整机备份');
  assert.match(await page.textContent('.backup-row small'), /^58:CF:79:12:34:56 · 8\.0 MB$/);
  assert.equal(await page.getAttribute('.backup-row code', 'title'), done.file);
  assert.equal(await page.$('.backup-row [data-action="backup-show"]'), null, 'no file manager in the browser');
  await shots(page, 'backups', '.backup-row');

  // Written back onto the card it came from.
  await page.click('.backup-row [data-action="backup-write"]');
  await page.waitForSelector('.port-choice');
  assert.equal(await page.textContent('#modal-title'), await text(page, 'backup_write_title'));
  assert.equal(await page.textContent('#modal-body .dialog-sub'), '整机备份 · 58:CF:79:12:34:56');
  assert.equal(await page.textContent('.check span'), await text(page, 'flash_agree_backup'));
  await shots(page, 'backup-write', '.port-choice', async () => {
    assert.equal(await page.textContent('#modal-body .dialog-sub'), 'Full backup · 58:CF:79:12:34:56');
  });
  await page.check('[data-action="flash-agree"]');
  await page.click('[data-action="start-flash"]');
  assert.equal((await waitJob(h, finished, { timeout: 120000 })).stage, 'done');
  await page.waitForSelector('.result-mark.ok');
  assert.equal(await page.textContent('#modal-body .result-head p b'), '整机备份 · 58:CF:79:12:34:56');
  await page.click('#modal-body [data-action="close-modal"]');

  // Another card on the same port: refused, with the reason.
  await h.command(`unplug ${h.port}`);
  await h.command(`plug ${h.port} 58:cf:79:ab:cd:ef`);
  await page.click('.backup-row [data-action="backup-write"]');
  await page.waitForSelector('.port-choice');
  await page.check('[data-action="flash-agree"]');
  await page.click('[data-action="start-flash"]');
  const refused = await waitJob(h, finished, { timeout: 60000 });
  assert.equal(refused.errorCode, 'wrong_device');
  await page.waitForSelector('.result-mark.bad');
  assert.equal(await page.textContent('#modal-body .notice.red'), await text(page, 'err_wrong_device'));
  assert.equal(await page.textContent('#modal-body .detail'), 'This backup belongs to 58cf79123456, but the connected device is 58:cf:79:ab:cd:ef');
  await shots(page, 'backup-write-refused', '.result-mark.bad');
  await page.click('#modal-head [data-action="close-modal"]');
  await h.command(`unplug ${h.port}`);
  await h.command(`plug ${h.port} ${h.mac}`);

  // Deleted after the question; the session keeps its report.
  await page.click('.backup-row [data-action="backup-delete"]');
  await page.waitForSelector('.dialog [data-action="ask-yes"]');
  assert.equal(await page.textContent('.dialog .question'), await text(page, 'b_delete_q'));
  await shots(page, 'backup-delete', '.dialog [data-action="ask-yes"]', async () => {
    assert.equal(await page.textContent('.dialog .question'), await text(page, 'b_delete_q'));
    assert.equal(await page.textContent('#modal-title'), 'Delete');
  });
  await page.click('.dialog [data-action="ask-yes"]');
  await page.waitForFunction((n) => document.querySelectorAll('.backup-row').length === n - 1, rows);
  assert.equal(await page.textContent('#toast'), await text(page, 'b_deleted'));
  assert.equal(existsSync(done.file), false);
  assert.ok(existsSync(join(done.session, 'firmware-backup-report.txt')));
  await assertClean(page);
  await page.context().close();
});

test('a local firmware file typed in by path; a path with "\\" separators names the file too', async () => {
  const page = await open('#/tools');
  const slug = 'play-1';
  assert.equal((await h.api('firmware/fetch', { slug })).status, 200);
  await until(async () => (await h.api('state')).json.fetch.done, { what: 'the firmware' });
  const dir = join(h.root, 'my firmware');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'custom build.bin');
  const src = join(h.library, 'vezev', slug, 'firmware.bin');
  copyFileSync(src, file);

  await page.click('[data-action="tool-local"]');
  await page.waitForSelector('#file-path');
  assert.equal(await page.textContent('#modal-title'), await text(page, 'local_title'));
  await page.waitForSelector('.port-choice');
  await page.check('[data-action="flash-agree"]');
  await page.fill('#file-path', 'C:\\Users\\me\\Firmware\\clock.bin');
  await shots(page, 'local-file', '#file-path');
  assert.equal(await page.inputValue('#file-path'), 'C:\\Users\\me\\Firmware\\clock.bin', 'the typed path survives redraws');
  await page.click('[data-action="start-flash"]');
  await page.waitForSelector('#toast:not([hidden])');
  assert.equal(await page.textContent('#toast'), await text(page, 'err_image'));
  assert.equal(await page.evaluate(() => S.flash.label), 'clock.bin');
  await page.waitForFunction(() => document.querySelector('.file-text b').textContent === 'clock.bin');

  await page.fill('#file-path', '  ' + file + ' ');
  await page.click('[data-action="start-flash"]');
  const job = await waitJob(h, finished, { timeout: 60000 });
  assert.equal(job.stage, 'done', JSON.stringify(job));
  await page.waitForSelector('.result-mark.ok');
  assert.equal(await page.textContent('#modal-body .result-head p b'), 'custom build.bin');
  assert.equal(await h.command(`sha256 ${h.port} 0 ${statSync(file).size}`), sha256File(file));
  await page.click('#modal-body [data-action="close-modal"]');
  await assertClean(page);
  await page.context().close();
});

test('a backup folder with thousands of entries, odd names and broken ones lists as text, a page at a time', async () => {
  // Two thousand sessions, stray files, names holding markup and control
  // characters, links to nowhere and a pipe where an image should be.
  const root = h.backups;
  for (let i = 0; i < 2000; i++) {
    const s = `2023${String(1 + (i % 12)).padStart(2, '0')}${String(1 + (i % 28)).padStart(2, '0')}-${String(100000 + i).slice(-6)}-a1b2c3d4e5f6-firmware-backup`;
    mkdirSync(join(root, s), { recursive: true });
    writeFileSync(join(root, s, `AI-Velmora-a1b2c3d4e5f6-${i}-full-flash.bin`), 'x');
  }
  for (let i = 0; i < 3000; i++) writeFileSync(join(root, `stray-${i}.txt`), '');
  const odd = join(root, '20991231-235959-a1b2c3d4e5f6');
  mkdirSync(odd, { recursive: true });
  const markup = '<img src=x onerror=alert(1)>\u0007\u001b[31m-full-flash.bin';
  writeFileSync(join(odd, markup), 'xy');
  symlinkSync('/nowhere/at/all', join(root, '20991231-235958-a1b2c3d4e5f6'));
  symlinkSync('/nowhere', join(odd, 'gone-full-flash.bin'));
  execFileSync('mkfifo', [join(odd, 'pipe-full-flash.bin')]);
  // A name that is not UTF-8 is listed with replacement characters.
  writeFileSync(Buffer.concat([Buffer.from(join(odd, 'latin1-')), Buffer.from([0xe9, 0xff]), Buffer.from('-full-flash.bin')]), 'xyz');

  const page = await open('#/tools/backups');
  await page.waitForSelector('.backup-row', { timeout: 60000 });
  assert.equal(await page.$$eval('.backup-row', (r) => r.length), 100);
  const first = await page.$eval('.backup-row code', (c) => c.textContent);
  assert.equal(first, '20991231-235959-a1b2c3d4e5f6/' + markup);
  assert.equal(await page.$('.backups-list img'), null);
  assert.equal(await page.textContent('.backup-row small'), 'A1:B2:C3:D4:E5:F6 · 2 B');
  await shots(page, 'backups-many', '.backup-row');
  await page.click('[data-action="backups-more"]');
  await page.waitForFunction(() => document.querySelectorAll('.backup-row').length === 200);
  await assertClean(page);
  await page.context().close();
});
