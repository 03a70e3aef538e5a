// The install dialog, the restore and backup views and the Device and
// Tools pages as functions of the page state: app.js and tools.js loaded
// into one context, their markup read as text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from '../lib/load.mjs';

function page() {
  const p = loadPage({ scripts: ['app.js', 'tools.js'] });
  // The browser-local storage of one page.
  p.run(`var __store = {}; var localStorage = {
    getItem: (k) => (k in __store ? __store[k] : null),
    setItem: (k, v) => { __store[k] = String(v); },
    removeItem: (k) => { delete __store[k]; } };`);
  return p;
}

const P = page();
const { get, run } = P;
const call = (name, ...args) => get(name)(...args);
const strip = (html) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();

// A snapshot with the given device job (and more), as /api/state gives it.
function snapshot(flash, more = {}) {
  run(`S.server = ${JSON.stringify({ platform: 'linux', worker: true, native: false, installer: 'community-bc6850b5', sync: {}, fetch: {}, batch: {}, library: {}, flash: { logs: [], ...flash }, ...more })}`);
}

function inLang(l, fn) {
  run(`lang = ${JSON.stringify(l)}`);
  try {
    return fn();
  } finally {
    run(`lang = 'zh'`);
  }
}

const t = (key, ...args) => call('t', key, ...args);

test('the port chosen after a scan: the one still listed, else the recommended one, else the only one', () => {
  const choosePort = get('choosePort');
  const card = { path: '/dev/ttyACM0', recommended: true };
  const card2 = { path: '/dev/ttyACM1', recommended: true };
  const other = { path: '/dev/ttyUSB0', recommended: false };
  const other2 = { path: '/dev/ttyUSB1', recommended: false };
  const cases = [
    [[card, other], '', '/dev/ttyACM0'],
    [[other, card], '/dev/ttyUSB0', '/dev/ttyUSB0'],
    [[other], '', '/dev/ttyUSB0'],
    [[other], '/dev/ttyACM0', '/dev/ttyUSB0'],
    [[other, other2], '', ''],
    [[card2, card], '/dev/ttyACM9', '/dev/ttyACM1'],
    [[], '/dev/ttyACM0', ''],
  ];
  for (const [ports, current, want] of cases) assert.equal(choosePort(ports, current), want, JSON.stringify([ports, current]));
});

test('port list: the recommended name, path and ids in hexadecimal, the warning without a card, labels as text', () => {
  snapshot({ stage: 'idle' });
  run(`S.flash.ports = [
    { path: '/dev/ttyACM0', vid: 0x303a, pid: 0x1001, label: 'USB JTAG/serial debug unit', recommended: true },
    { path: '/dev/ttyUSB0', vid: 0x1a86, pid: 0x7523, serial: '"><b>', label: '<img src=x onerror=alert(1)>', recommended: false }];
    S.flash.port = '/dev/ttyUSB0';`);
  let html = call('portList');
  assert.match(strip(html), /^AI Velmora \/dev\/ttyACM0 · 303a:1001 ESP32-C3 &lt;img src=x onerror=alert\(1\)&gt; \/dev\/ttyUSB0 · 1a86:7523$/);
  assert.ok(!html.includes('<img'));
  assert.ok(html.includes('title="&quot;&gt;&lt;b&gt;"'));
  assert.match(html, /value="\/dev\/ttyUSB0" checked/);
  assert.ok(!html.includes(t('no_velmora')));
  run(`S.flash.ports = S.flash.ports.slice(1)`);
  assert.ok(call('portList').includes(t('no_velmora')));
  run(`S.flash.ports = []`);
  assert.ok(call('portList').includes(t('no_ports')));
  run(`S.flash.ports = null`);
  assert.ok(call('portList').includes(t('searching')));
});

test('the installer play warns that the card goes into install mode; other plays and targets do not', () => {
  snapshot({ stage: 'idle' });
  const cases = [
    ['play', 'community-bc6850b5', true],
    ['play', 'clock', false],
    ['file', 'community-bc6850b5', false],
  ];
  for (const [mode, slug, warned] of cases) {
    run(`Object.assign(S.flash, ${JSON.stringify({ mode, slug, path: '', label: '' })})`);
    assert.equal(call('portHead').includes(t('installer_warn')), warned, mode + ' ' + slug);
  }
});

test('start is enabled only with a port, the agreement, and in the window a chosen file', () => {
  const cases = [
    [{ mode: 'play', port: '', agree: true }, false, false],
    [{ mode: 'play', port: '/dev/ttyACM0', agree: false }, false, false],
    [{ mode: 'play', port: '/dev/ttyACM0', agree: true }, false, true],
    [{ mode: 'file', port: '/dev/ttyACM0', agree: true, path: '' }, true, false],
    [{ mode: 'file', port: '/dev/ttyACM0', agree: true, path: '' }, false, true],
    [{ mode: 'file', port: '/dev/ttyACM0', agree: true, path: '/x.bin' }, true, true],
  ];
  for (const [f, native, want] of cases) {
    snapshot({ stage: 'idle' }, { native });
    run(`Object.assign(S.flash, ${JSON.stringify({ path: '', ...f })})`);
    assert.equal(call('canStartFlash'), want, JSON.stringify([f, native]));
  }
});

test('the dialog step follows the job: fetch, ports, progress, result, failure; jobs of others count as idle', () => {
  run(`setCatalog({ vezev: [
    { id: 1, slug: 'ready-one', title: { zh: '就绪', en: 'Ready' }, ready: true, downloadable: true, firmware: { size: 1024 } },
    { id: 2, slug: 'missing', title: { zh: '未下载', en: 'Missing' }, ready: false, downloadable: true, firmware: { size: 2048 } }] })`);
  const step = () => Object.keys(call('flashParts'));
  const dots = () => (call('flashBody').match(/<i class="on">/g) || []).length;
  const now = Date.now();
  run(`Object.assign(S.flash, { mode: 'play', slug: 'missing', since: ${now} })`);
  snapshot({ stage: 'idle' });
  assert.deepEqual(step(), ['dots', 'main']);
  assert.ok(call('flashBody').includes(t('fetch_title')));
  assert.equal(dots(), 1);
  run(`S.flash.slug = 'ready-one'`);
  assert.deepEqual(step(), ['dots', 'head', 'ports', 'confirm', 'actions']);

  const started = new Date(now + 1000).toISOString();
  const cases = [
    [{ kind: 'flash', slug: 'ready-one', active: true, stage: 'writing', percent: 42, startedAt: started }, 'stage_writing', 2],
    [{ kind: 'flash', slug: 'ready-one', active: false, stage: 'done', restarted: true, startedAt: started }, 'flash_done', 3],
    [{ kind: 'flash', slug: 'ready-one', active: false, stage: 'failed', errorCode: 'connect', startedAt: started }, 'err_connect', 2],
  ];
  for (const [job, key, lit] of cases) {
    snapshot(job);
    assert.ok(call('flashBody').includes(t(key)), key);
    assert.equal(dots(), lit, key);
  }
  // Another play's job, a restore, and a result from before the dialog opened.
  for (const job of [
    { kind: 'flash', slug: 'other', active: true, stage: 'writing', startedAt: started },
    { kind: 'restore', active: true, stage: 'waiting', startedAt: started },
    { kind: 'flash', slug: 'ready-one', active: false, stage: 'done', startedAt: new Date(now - 60000).toISOString() },
  ]) {
    snapshot(job);
    assert.deepEqual(step(), ['dots', 'head', 'ports', 'confirm', 'actions'], JSON.stringify(job));
  }
});

test('progress: the stage text, a bar only while writing and verifying, full while restarting', () => {
  run(`Object.assign(S.flash, { mode: 'play', slug: 'ready-one', since: 0 })`);
  const width = (html) => Number(html.match(/data-w="(\d+)"/)[1]);
  const cases = [
    ['checking', 30, 0],
    ['connecting', 30, 0],
    ['writing', 37, 37],
    ['verifying', 80, 80],
    ['resetting', 0, 100],
  ];
  for (const [stage, percent, want] of cases) {
    const html = call('progressBody', { stage, percent, port: '/dev/ttyACM0', logs: ['a <b>line</b>'] });
    assert.equal(width(html), want, stage);
    assert.ok(html.includes(t('stage_' + stage) + '…'), stage);
    assert.ok(html.includes('a &lt;b&gt;line&lt;/b&gt;'), 'log lines are text');
  }
});

test('results: the replug notice when the card did not restart, the identity note, a failed write says what it means', () => {
  run(`Object.assign(S.flash, { mode: 'play', slug: 'ready-one' })`);
  const restarted = call('resultBody', { stage: 'done', restarted: true, logs: [] });
  assert.ok(restarted.includes(t('flash_done_sub')));
  assert.ok(!restarted.includes(t('flash_done_replug')));
  const replug = call('resultBody', { stage: 'done', restarted: false, cardidOverwritten: true, logs: [] });
  assert.ok(replug.includes(t('flash_done_replug')));
  assert.ok(replug.includes(t('cardid_overwritten')) && replug.includes('data-action="reveal-backup"'));
  const failed = call('failureBody', { stage: 'failed', errorCode: 'write', error: 'Write failed: x', logs: [] });
  assert.ok(failed.includes(t('err_flash_write')) && failed.includes('Write failed: x'));
  assert.ok(failed.includes('data-action="go-restore"') && failed.includes('data-action="flash-retry"'));
  const denied = call('failureBody', { stage: 'failed', errorCode: 'port_permission', error: 'No permission', logs: [] });
  assert.ok(denied.includes('<div class="perm-fix"></div>'), 'the place of a fix action');
});

test('fetch step: a throttled fetch counts down, a refused one says why, a sync puts it in front of the queue', () => {
  run(`Object.assign(S.flash, { mode: 'play', slug: 'missing', fetchError: null, fetchPending: false })`);
  const p = get('S').bySlug.get('missing');
  const until = new Date(Date.now() + 75500).toISOString();
  snapshot({ stage: 'idle' }, { fetch: { slug: 'missing', errorCode: 'rate_limited', error: 'rate limited', throttledUntil: until } });
  assert.match(strip(call('fetchBody', p)), /固件服务器繁忙，请在 1:1[56] 后重试。/);
  snapshot({ stage: 'idle' }, { fetch: { slug: 'missing', errorCode: 'network', error: 'x' } });
  assert.ok(call('fetchBody', p).includes(t('err_network')));
  run(`S.flash.fetchError = { code: 'busy', message: 'busy' }`);
  assert.ok(call('fetchBody', p).includes(t('err_busy')));
  assert.ok(call('fetchBody', p).includes('data-action="fetch-retry"'));
  run(`S.flash.fetchError = null`);
  snapshot({ stage: 'idle' }, { sync: { running: true } });
  assert.ok(call('fetchBody', p).includes(t('fetch_queue')));
  snapshot({ stage: 'idle' }, { fetch: { slug: 'other', errorCode: 'network' } });
  assert.ok(call('fetchBody', p).includes(t('fetch_title')));
});

test('running view: stages shown, hints, the waited time, the bar, and no stop once a restore writes', () => {
  const runningBody = get('runningBody');
  const started = new Date(Date.now() - 12400).toISOString();
  const has = (html, action) => html.includes(`data-action="${action}"`);
  const width = (html) => {
    const m = html.match(/data-w="(\d+)"/);
    return m ? Number(m[1]) : null;
  };
  // stage, kind, hint, percent → heading key, sub-line key, bar width (null: sweeping), percent shown, stop
  const cases = [
    ['preparing', 'restore', '', 0, 'r_preparing', 'r_preparing_sub', 11, false, true],
    ['waiting', 'restore', 'multiple', 0, 'r_waiting', 'r_multiple', null, false, true],
    ['waiting', 'restore', 'not_seen', 0, 'r_waiting', 'r_not_seen', null, false, true],
    ['waiting', 'backup', 'replug', 0, 'r_waiting', 'r_replug', null, false, true],
    ['checking', 'restore', '', 0, 'r_connecting', 'r_connecting_sub', 44, false, true],
    ['backup', 'restore', '', 37, 'r_backup', 'r_backup_sub', 37, true, true],
    ['backup', 'backup', '', 37, 'b_backup', 'b_backup_sub', 37, true, true],
    ['writing', 'restore', '', 50, 'r_writing', 'r_writing_sub', 50, true, false],
    ['verifying', 'restore', '', 80, 'r_verifying', 'r_verifying_sub', 80, true, false],
    ['cardid', 'restore', '', 0, 'r_verifying', 'r_verifying_sub', 89, false, false],
    ['verifying', 'backup', '', 0, 'b_verifying', 'b_verifying_sub', null, false, true],
    ['resetting', 'restore', '', 0, 'r_resetting', 'r_resetting_sub', 100, false, false],
    ['resetting', 'backup', '', 0, 'r_resetting', 'r_resetting_sub', 100, false, true],
    ['strange', 'restore', '', 0, 'r_preparing', 'r_preparing_sub', 0, false, true],
  ];
  for (const [stage, kind, hint, percent, head, sub, bar, shown, stop] of cases) {
    const html = runningBody({ stage, hint, percent, startedAt: started, port: '/dev/ttyACM0', logs: [] }, kind, false);
    const what = `${kind} ${stage} ${hint}`;
    assert.ok(html.includes('<h3>' + t(head) + '</h3>'), what + ': heading');
    assert.ok(html.includes(t(sub)), what + ': sub-line');
    assert.equal(width(html), bar, what + ': bar');
    assert.equal(/\d+%</.test(html), shown, what + ': percent');
    assert.equal(has(html, 'restore-cancel'), stop, what + ': stop');
    assert.equal(html.includes('已等待 12 秒（最多 150 秒）'), stage === 'waiting', what + ': waited');
  }
  assert.ok(runningBody({ stage: 'waiting', hint: 'not_seen', logs: [] }, 'restore').includes('<p class="notice red">' + t('r_not_seen')));
  const stopping = runningBody({ stage: 'waiting', cancelling: true, logs: [] }, 'restore');
  assert.match(stopping, /data-action="restore-cancel" disabled>正在停止…</);
});

test('restore view: the identity notes, the failures, the busy notice, the confirmation', () => {
  const restoreMain = get('restoreMain');
  const doneWith = (cardid) => {
    snapshot({ kind: 'restore', stage: 'done', restarted: true, cardid });
    return restoreMain();
  };
  assert.ok(!doneWith('keys').includes(t('r_blank_id')) && !doneWith('keys').includes(t('r_unknown_id')));
  assert.ok(doneWith('blank_00').includes(t('r_blank_id')));
  assert.ok(doneWith('blank_ff').includes(t('r_blank_id')));
  assert.ok(doneWith('unknown').includes(t('r_unknown_id')));
  assert.ok(doneWith('keys').includes('data-action="reveal-session"'));

  snapshot({ kind: 'restore', stage: 'failed', errorCode: 'cardid_changed', error: 'cardid changed' });
  let html = restoreMain();
  assert.ok(html.includes(t('err_cardid_changed')) && html.includes('data-action="reveal-backup"'));
  assert.ok(!html.includes('data-action="restore-retry"') && !html.includes(t('r_failed_sub')));
  snapshot({ kind: 'restore', stage: 'failed', errorCode: 'not_found', error: 'No device was caught within 150 s.' });
  html = restoreMain();
  assert.ok(html.includes(t('err_not_found')) && html.includes('data-action="restore-retry"') && html.includes(t('r_failed_sub')));
  assert.ok(!html.includes('data-action="reveal-backup"'), 'no session, nothing to open');
  snapshot({ kind: 'restore', stage: 'failed', errorCode: 'write', session: '/b/s' });
  assert.ok(restoreMain().includes('data-action="reveal-backup"'));

  snapshot({ kind: 'backup', stage: 'backup', active: true });
  assert.equal(strip(restoreMain()).endsWith(t('r_busy_backup')), true);
  assert.ok(!restoreMain().includes('restore-confirm'));
  snapshot({ kind: 'flash', stage: 'writing', active: true });
  assert.ok(restoreMain().includes(t('r_busy_flash')));

  // A finished install is not the restore's: the restore view is idle.
  snapshot({ kind: 'flash', stage: 'done' });
  assert.ok(restoreMain().includes(t('r_idle')) && restoreMain().includes('data-action="restore-confirm"'));
  run(`S.restore.confirm = true`);
  assert.ok(restoreMain().includes(t('restore_confirm')) && restoreMain().includes('data-action="restore-go"'));
  snapshot({ kind: 'flash', stage: 'done' }, { worker: false });
  assert.ok(restoreMain().includes(t('err_worker')));
  assert.match(restoreMain(), /data-action="restore-go" disabled/);
  run(`S.restore.confirm = false`);
  snapshot({ kind: 'restore', stage: 'cancelled' });
  assert.ok(restoreMain().includes(t('r_cancelled')));
});

test('backup view: the file it saved, the replug notice, the retry, the busy notice', () => {
  const backupMain = get('backupMain');
  snapshot({ kind: 'backup', stage: 'done', restarted: false, file: '/b/s/AI-Velmora-x-full-flash.bin', session: '/b/s' });
  const done = backupMain();
  assert.ok(done.includes('title="/b/s/AI-Velmora-x-full-flash.bin">AI-Velmora-x-full-flash.bin</code>'));
  assert.ok(done.includes(t('r_done_replug')) && done.includes('data-action="backup-again"'));
  snapshot({ kind: 'backup', stage: 'failed', errorCode: 'backup', error: 'short read' });
  assert.ok(backupMain().includes(t('err_backup')) && backupMain().includes('data-action="backup-go"'));
  snapshot({ kind: 'restore', stage: 'writing', active: true });
  assert.equal(strip(backupMain()), t('r_busy_restore'));
});

test('USB card: not yet known, two cards, one card, other ports only, none', () => {
  const usbState = get('usbState');
  const card = (n) => ({ path: '/dev/ttyACM' + n, label: 'USB JTAG/serial debug unit', recommended: true });
  const other = { path: '/dev/ttyUSB0', label: 'CP2102', recommended: false };
  const cases = [
    [null, 'grey', 'usb_checking', ''],
    [[card(0), card(1), other], 'amber', 'usb_connected', t('usb_many', 2)],
    [[card(0), other], 'green', 'usb_connected', 'USB JTAG/serial debug unit · /dev/ttyACM0'],
    [[other], 'amber', 'usb_unknown', t('usb_unknown_sub')],
    [[], 'grey', 'usb_none', t('usb_none_sub')],
  ];
  for (const [ports, tone, key, line] of cases) {
    assert.deepEqual({ ...usbState(ports) }, { tone, key, line }, JSON.stringify(ports));
  }
  assert.equal(inLang('en', () => usbState([card(0), card(1)]).line), '2 devices are connected. Connect one at a time.');
});

test('remembered cards: newest first, at most 20, a card seen again moves up and keeps its last play', () => {
  const rememberDevice = get('rememberDevice');
  const loadDevices = get('loadDevices');
  run(`setCatalog({ vezev: [{ id: 1, slug: 'clock', title: { zh: '时钟', en: 'Clock' }, ready: true }] })`);
  run(`__store['vezev-devices'] = '{not json'`);
  assert.equal(loadDevices().length, 0, 'an unreadable list counts as empty');
  rememberDevice({ kind: 'flash', slug: 'clock', mac: '58:cf:79:00:00:00', flash: '8MB' }, new Date('2024-01-01T00:00:00Z'));
  for (let i = 1; i <= 20; i++) {
    rememberDevice({ kind: 'backup', mac: `58:cf:79:00:00:${String(i).padStart(2, '0')}`, flash: '8MB' }, new Date(Date.UTC(2024, 0, 1, 0, i)));
  }
  let list = loadDevices();
  assert.equal(list.length, 20);
  assert.equal(list[0].mac, '58:cf:79:00:00:20');
  assert.ok(!list.some((d) => d.mac === '58:cf:79:00:00:00'), 'the 21st pushed the oldest out');

  rememberDevice({ kind: 'flash', slug: 'clock', mac: '58:cf:79:00:00:05', flash: '16MB' });
  rememberDevice({ kind: 'restore', mac: '58:CF:79:00:00:05' });
  list = loadDevices();
  assert.equal(list.length, 20);
  assert.equal(list[0].mac, '58:CF:79:00:00:05');
  assert.deepEqual({ ...list[0].last }, { zh: '时钟', en: 'Clock' }, 'the play stays');
  assert.equal(list[0].flash, '16MB', 'the flash size stays');
  assert.equal(list.filter((d) => d.mac.toLowerCase() === '58:cf:79:00:00:05').length, 1);
  // A local file is not a play either.
  rememberDevice({ kind: 'flash', slug: '', mac: '58:cf:79:00:00:07' });
  assert.equal(loadDevices()[0].last, null);
  rememberDevice({ kind: 'flash', slug: 'clock' });
  assert.equal(loadDevices()[0].mac, '58:cf:79:00:00:07', 'no MAC, nothing remembered');
});

test('MAC addresses, file names from either kind of path, error texts told apart by where they come from', () => {
  const macText = get('macText');
  assert.equal(macText('a1b2c3d4e5f6'), 'A1:B2:C3:D4:E5:F6');
  assert.equal(macText('58:cf:79:12:34:56'), '58:CF:79:12:34:56');
  assert.equal(macText('odd'), 'ODD');
  const baseName = get('baseName');
  for (const [path, want] of [
    ['/home/me/fw.bin', 'fw.bin'],
    ['C:\\Users\\me\\Firmware\\clock.bin', 'clock.bin'],
    ['D:\\mixed/dir\\a b.bin', 'a b.bin'],
    ['/trailing/', 'trailing'],
    ['', ''],
  ]) {
    assert.equal(baseName(path), want, path);
  }
  // "not_found" of a job is a card that never came; of a backup route, a file that is gone.
  assert.equal(call('errText', 'not_found', 'x'), t('err_not_found'));
  const e = call('backupError', Object.assign(new Error('backup not found'), { code: 'not_found' }));
  assert.equal(e.code, 'backup_missing');
  assert.equal(call('errText', e.code, e.message), t('err_backup_missing'));
  assert.equal(call('flashErrText', 'write', ''), t('err_flash_write'));
  assert.equal(call('errText', 'write', ''), t('err_write'));
});

test('batch panel: nothing to download, disabled during a sync, running, waiting, finished with failures', () => {
  run(`setCatalog({ vezev: [], recommendations: [] })`);
  snapshot({ stage: 'idle' });
  let html = call('batchPanel');
  assert.ok(html.includes(t('batch_none')));
  assert.match(html, /data-action="batch-start" disabled/);

  const plays = Array.from({ length: 24 }, (_, i) => ({
    id: i + 1,
    slug: 'p' + i,
    title: { zh: 'p' + i, en: 'p' + i },
    publishedAt: '2024-01-' + String(1 + i).padStart(2, '0'),
    ready: i === 3,
    downloadable: i % 5 !== 0,
    removed: i === 22,
  }));
  run(`setCatalog(${JSON.stringify({ vezev: plays, recommendations: [1, 2, 3] })}); S.readyVersion = 7;`);
  const slugs = call('firstScreenSlugs');
  // Featured first (p0 has no firmware), then newest first, without removed plays.
  assert.deepEqual([...slugs], ['p1', 'p2', 'p23', 'p21', 'p19', 'p18', 'p17', 'p16', 'p14', 'p13', 'p12', 'p11', 'p9', 'p8', 'p7', 'p6']);
  assert.ok(call('batchPanel').includes(t('batch_lead', 16)));
  assert.doesNotMatch(call('batchPanel'), /batch-start" disabled/);
  snapshot({ stage: 'idle' }, { sync: { running: true } });
  assert.match(call('batchPanel'), /batch-start" disabled/);

  snapshot({ stage: 'idle' }, { batch: { running: true, total: 16, done: 4, throttledUntil: '0001-01-01T00:00:00Z' } });
  html = call('batchPanel');
  assert.ok(html.includes(t('batch_running', 4, 16)) && html.includes('data-w="25"') && html.includes('batch-stop'));
  snapshot({ stage: 'idle' }, { batch: { running: true, total: 16, done: 4, throttledUntil: new Date(Date.now() + 61000).toISOString() } });
  assert.match(strip(call('batchPanel')), /固件服务器限流中，1:0[01] 后继续/);
  snapshot({ stage: 'idle' }, { batch: { running: false, total: 16, done: 14, failed: 2 } });
  assert.ok(call('batchPanel').includes('已完成 14 / 16，失败 2'));
  assert.equal(inLang('en', () => t('batch_done', 16, 16, 0)), 'Done: 16 of 16');
});

test('tools page: without Bluetooth its three rows are greyed with their pill and lead nowhere', () => {
  for (const [ble, greyed] of [
    [false, 3],
    [true, 0],
  ]) {
    snapshot({ stage: 'idle' }, { ble });
    const html = call('renderTools', undefined);
    assert.equal((html.match(/class="tool-row off"/g) || []).length, greyed, 'ble ' + ble);
    assert.equal(html.split(t('needs_ble')).length - 1, greyed, 'ble ' + ble);
    assert.equal(html.includes('href="#/tools/blufi"'), ble, 'ble ' + ble);
  }
});

test('tools texts: both languages have every key, five help lines on every platform', () => {
  const I18N = get('I18N');
  assert.deepEqual(Object.keys(I18N.en).sort(), Object.keys(I18N.zh).sort());
  for (const k of Object.keys(I18N.zh)) {
    assert.equal(typeof I18N.en[k], typeof I18N.zh[k], k);
    if (typeof I18N.zh[k] === 'function') assert.equal(I18N.en[k].length, I18N.zh[k].length, k);
  }
  for (const l of ['zh', 'en']) {
    for (const k of ['help_items', 'help_items_linux']) assert.equal(I18N[l][k].length, 5, `${l} ${k}`);
  }
  snapshot({ stage: 'idle' }, { platform: 'linux' });
  assert.match(call('helpList')[2], /Linux/);
  snapshot({ stage: 'idle' }, { platform: 'darwin' });
  assert.match(call('helpList')[2], /Windows/);
});

test('English texts of the device screens, word for word (plain apostrophes, filled placeholders)', () => {
  const en = (key, ...args) => inLang('en', () => t(key, ...args));
  const cases = [
    ['usb_unknown_sub', [], "A serial port was found, but it doesn't look like an AI Velmora."],
    ['usb_many', [3], '3 devices are connected. Connect one at a time.'],
    ['t_restore_sub', [], "Reinstall the default play Velmora. The device's identity stays as it is."],
    ['fetch_title', [], "Downloading this app's firmware…"],
    ['fetch_wait', ['1:05'], 'The firmware server is busy. Try again in 1:05.'],
    ['r_waited', [12, 150], 'Waited 12 s (up to 150 s)'],
    ['file_hint', [], 'It must be a merged ESP32-C3 image, written from 0x0, at most 8 MB.'],
  ];
  for (const [key, args, want] of cases) assert.equal(en(key, ...args), want, key);
  const help = inLang('en', () => t('help_items'));
  assert.equal(help[1], "A running device is usually found right away. If it isn't, hold BOOT while you plug in the cable to enter download mode.");
  assert.equal(help[4], "If installing fails or the device won't start, restore the default play from Tools.");
});
