// The shell's formatting and text functions.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from '../lib/load.mjs';

const page = loadPage();
const { get, run } = page;
const inLang = (l, fn) => {
  run(`lang = ${JSON.stringify(l)}`);
  try {
    return fn();
  } finally {
    run(`lang = 'zh'`);
  }
};

test('fmtBytes: units, rounding and the missing value', () => {
  const fmtBytes = get('fmtBytes');
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1048576, '1.0 MB'],
    [1.5 * 1024 ** 3, '1.5 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [5 * 1024 ** 5, '5120.0 TB'],
    [undefined, '—'],
    [null, '—'],
  ];
  for (const [n, want] of cases) assert.equal(fmtBytes(n), want, String(n));
});

test('fmtNum: unchanged below 10,000, then 万 or k by language', () => {
  const fmtNum = get('fmtNum');
  const cases = [
    ['zh', 9999, '9999'],
    ['zh', 12345, '1.2万'],
    ['en', 12345, '12.3k'],
    ['en', 0, '0'],
    ['zh', undefined, '0'],
    ['en', 250000, '250.0k'],
  ];
  for (const [l, n, want] of cases) assert.equal(inLang(l, () => fmtNum(n)), want, `${l} ${n}`);
});

test('countdown: minutes and two-digit seconds; empty for zero, past and missing', () => {
  const countdown = get('countdown');
  const ahead = (ms) => new Date(Date.now() + ms).toISOString();
  assert.equal(countdown(ahead(75000)), '1:15');
  assert.equal(countdown(ahead(5000)), '0:05');
  assert.equal(countdown(ahead(-1000)), '');
  assert.equal(countdown('0001-01-01T00:00:00Z'), '');
  assert.equal(countdown(''), '');
  assert.equal(countdown(undefined), '');
});

test('t: English falls back to Chinese, then to the key; functions get their arguments', () => {
  run(`I18N.zh.only_zh_for_test = '只有中文'`);
  const t = get('t');
  assert.equal(inLang('en', () => t('only_zh_for_test')), '只有中文');
  assert.equal(inLang('en', () => t('no_such_key_anywhere')), 'no_such_key_anywhere');
  assert.equal(inLang('en', () => t('added', 3)), '3 new');
  assert.equal(t('added', 3), '新增 3');
  // Object prototype names are not texts.
  assert.equal(t('constructor'), 'constructor');
  run(`delete I18N.zh.only_zh_for_test`);
});

test('errText: known codes by table, unknown codes by message, else the generic text', () => {
  const errText = get('errText');
  assert.equal(errText('busy', 'busy'), '有任务正在进行，请稍后再试。');
  assert.equal(inLang('en', () => errText('busy')), 'Another task is running. Try again later.');
  assert.equal(errText('invalid play', 'invalid play'), 'invalid play');
  assert.equal(errText('request', 'json: bad'), 'json: bad');
  assert.equal(errText('', ''), '发生错误。');
  assert.equal(inLang('en', () => errText('nope')), 'Something went wrong.');
});

test('every error code of the pages has a text in both languages', () => {
  const I18N = get('I18N');
  const codes = ['network', 'disk_space', 'busy', 'target', 'not_empty', 'path', 'no_picker', 'rate_limited',
    'no_firmware', 'not_ready', 'port_permission', 'no_device', 'wrong_chip', 'secure', 'flash_size', 'connect',
    'checksum', 'image', 'image_chip', 'worker', 'not_found', 'firmware', 'backup', 'write', 'cardid_changed',
    'backup_dir', 'not_cancellable', 'cancelled', 'other'];
  for (const c of codes) {
    assert.ok(I18N.zh['err_' + c], 'zh err_' + c);
    assert.ok(I18N.en['err_' + c], 'en err_' + c);
  }
});

test('the two text tables have the same keys, and function texts take the same arguments', () => {
  const I18N = get('I18N');
  assert.deepEqual(Object.keys(I18N.en).sort(), Object.keys(I18N.zh).sort());
  for (const k of Object.keys(I18N.zh)) {
    assert.equal(typeof I18N.en[k], typeof I18N.zh[k], k);
    if (typeof I18N.zh[k] === 'function') assert.equal(I18N.en[k].length, I18N.zh[k].length, k);
  }
});

test('texts chosen by platform have a Linux form in both languages', () => {
  const I18N = get('I18N');
  for (const k of ['reveal', 'open_folder', 'path_ph', 'search_key']) {
    for (const l of ['zh', 'en']) {
      assert.ok(I18N[l][k + '_linux'], `${l} ${k}_linux`);
      assert.notEqual(I18N[l][k + '_linux'], I18N[l][k], `${l} ${k}_linux differs from the macOS text`);
    }
  }
  run(`S.server = { platform: 'linux' }`);
  assert.equal(get('t')(get('platformKey')('reveal')), '在文件管理器中显示');
  run(`S.server = { platform: 'darwin' }`);
  assert.equal(get('t')(get('platformKey')('reveal')), '在访达中显示');
  run(`S.server = null`);
});

test('pick, esc and media', () => {
  const pick = get('pick');
  const esc = get('esc');
  const media = get('media');
  assert.equal(pick({ zh: '中', en: 'en' }), '中');
  assert.equal(pick({ zh: '', en: 'en' }), 'en');
  assert.equal(inLang('en', () => pick({ zh: '中', en: '' })), '中');
  assert.equal(pick(null), '');
  assert.equal(esc(`<a href="x" onclick='y'>&`), '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;');
  assert.equal(esc(null), '');
  assert.equal(media('vezev/a b/cover #1.png'), '/media/vezev/a%20b/cover%20%231.png');
  assert.equal(media(''), '');
});

test('updatedLabel: today, yesterday, days up to a week, nothing else', () => {
  const updatedLabel = get('updatedLabel');
  const ago = (days) => ({ updatedAt: new Date(Date.now() - days * 86400000 - 60000).toISOString() });
  assert.equal(updatedLabel(ago(0)), '今天更新');
  assert.equal(updatedLabel(ago(1)), '昨天更新');
  assert.equal(inLang('en', () => updatedLabel(ago(5))), 'Updated 5 days ago');
  assert.equal(updatedLabel(ago(8)), '');
  assert.equal(updatedLabel({ updatedAt: new Date(Date.now() + 2 * 86400000).toISOString() }), '');
  assert.equal(updatedLabel({}), '');
});

test('version taps: five within 3 s switch; four, a pause and one more do not', () => {
  const versionTap = get('versionTap');
  const tapAll = (times) => {
    let taps = [];
    let toggled = 0;
    for (const at of times) {
      const r = versionTap(taps, at);
      taps = r.taps;
      if (r.toggled) toggled++;
    }
    return toggled;
  };
  assert.equal(tapAll([0, 300, 600, 900, 1200]), 1);
  assert.equal(tapAll([0, 100, 200, 300, 3300]), 0);
  assert.equal(tapAll([0, 100, 200, 300, 3300, 3400, 3500, 3600]), 0);
  assert.equal(tapAll([0, 100, 200, 300, 3300, 3400, 3500, 3600, 3700]), 1);
  assert.equal(tapAll([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]), 2);
});

test('routes: hash paths and the library filters in the query', () => {
  const parseRoute = get('parseRoute');
  const cases = [
    ['', 'library', {}],
    ['#/', 'library', {}],
    ['#/play/my-play', 'library', { slug: 'my-play' }],
    ['#/play/a%20b', 'library', { slug: 'a b' }],
    ['#/settings', 'settings', {}],
    ['#/device', 'device', { sub: '' }],
    ['#/device/installer', 'device', { sub: 'installer' }],
    ['#/restore', 'tools', { tool: 'restore' }],
    ['#/tools/backups', 'tools', { tool: 'backups' }],
    ['#/me/fav', 'me', { list: 'fav' }],
    ['#/nowhere', 'library', {}],
  ];
  for (const [hash, name, extra] of cases) {
    const r = parseRoute(hash);
    assert.equal(r.name, name, hash);
    for (const [k, v] of Object.entries(extra)) assert.equal(r[k], v, hash + ' ' + k);
  }
  const q = parseRoute('#/?cat=games&sort=hearts').query;
  assert.equal(q.get('cat'), 'games');
  assert.equal(q.get('sort'), 'hearts');
  const libraryHash = get('libraryHash');
  assert.equal(libraryHash({ cat: 'all', tab: 'all', q: '', sort: 'newest' }), '#/');
  assert.equal(libraryHash({ cat: 'games', tab: 'all', q: 'robot game', sort: 'hearts' }), '#/?cat=games&q=robot+game&sort=hearts');
  const back = get('viewFromQuery')(parseRoute(libraryHash({ cat: 'topic:x', tab: 'entry:y', q: 'a b', sort: 'comments' })).query);
  assert.deepEqual({ ...back }, { cat: 'topic:x', tab: 'entry:y', q: 'a b', sort: 'comments' });
});
