// The library browser's list, featured row, search and text renderer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from '../lib/load.mjs';

function play(id, extra = {}) {
  return {
    id,
    slug: 'p' + id,
    title: { zh: '玩法' + id, en: 'Play ' + id },
    description: { zh: '', en: '' },
    category: 'games',
    author: { name: 'A' + id },
    publishedAt: '2026-01-0' + ((id % 9) + 1) + 'T00:00:00Z',
    downloads: 0,
    hearts: 0,
    comments: 0,
    gallery: [],
    firmware: {},
    ...extra,
  };
}

function withCatalog(index, opts) {
  const page = loadPage(opts);
  page.context.__index = index;
  page.run('setCatalog(__index); S.pinyinReady = typeof pinyinPro === "object"');
  return page;
}

// Arrays made in the page's context are compared by their items.
const slugs = (list) => Array.from(list, (p) => p.slug);
const view = (v) => ({ cat: 'all', tab: 'all', q: '', sort: 'newest', ...v });

test('filter by category, by topic and by tab; an unknown topic keeps nothing', () => {
  const { get } = withCatalog({
    vezev: [play(1), play(2, { category: 'media' }), play(3), play(4, { category: 'media' })],
    topics: [
      { key: 'must-play', ids: [1, 2] },
      { key: 'entry:pocket', ids: [2, 3] },
    ],
    categories: [],
    recommendations: [],
  });
  const filtered = get('filtered');
  const cases = [
    [view({}), ['p4', 'p3', 'p2', 'p1']],
    [view({ cat: 'media' }), ['p4', 'p2']],
    [view({ cat: 'topic:must-play' }), ['p2', 'p1']],
    [view({ cat: 'topic:gone' }), []],
    [view({ cat: 'nothing' }), []],
    [view({ tab: 'entry:pocket' }), ['p3', 'p2']],
    [view({ cat: 'media', tab: 'entry:pocket' }), ['p2']],
    [view({ tab: 'entry:missing' }), ['p4', 'p3', 'p2', 'p1']],
  ];
  for (const [v, want] of cases) assert.deepEqual(slugs(filtered(v)), want, JSON.stringify(v));
});

test('sort orders: counts largest first, equal counts by larger id, removed plays last in every order', () => {
  const { get } = withCatalog({
    vezev: [
      play(1, { hearts: 5, downloads: 9, comments: 1, publishedAt: '2026-03-01T00:00:00Z' }),
      play(2, { hearts: 5, downloads: 1, comments: 7, publishedAt: '2026-01-01T00:00:00Z' }),
      play(3, { hearts: 9, downloads: 5, comments: 3, publishedAt: '2026-02-01T00:00:00Z', removed: true }),
      play(4, { hearts: 1, downloads: 5, comments: 3, publishedAt: '2026-02-01T00:00:00Z' }),
    ],
    topics: [],
    categories: [],
    recommendations: [],
  });
  const filtered = get('filtered');
  const cases = [
    ['newest', ['p1', 'p4', 'p2', 'p3']],
    ['hearts', ['p2', 'p1', 'p4', 'p3']],
    ['downloads', ['p1', 'p4', 'p2', 'p3']],
    ['comments', ['p2', 'p4', 'p1', 'p3']],
    ['unknown', ['p1', 'p4', 'p2', 'p3']],
  ];
  for (const [sort, want] of cases) assert.deepEqual(slugs(filtered(view({ sort }))), want, sort);
});

test('search: every term in any field and either language, case-insensitive', () => {
  const { get } = withCatalog({
    vezev: [
      play(1, { title: { zh: '机器人', en: 'Robot Arena' }, description: { zh: '', en: 'A fighting game' } }),
      play(2, { title: { zh: '', en: 'Robot Painter' }, description: { zh: '画画', en: '' } }),
      play(3, { title: { zh: '游戏', en: 'Game night' }, author: { name: 'ROBOTICS club' } }),
      play(4, { slug: 'robot-game-x' }),
    ],
    topics: [],
    categories: [],
    recommendations: [],
  });
  const filtered = get('filtered');
  const cases = [
    ['robot game', ['robot-game-x', 'p3', 'p1']],
    ['  ROBOT   painter ', ['p2']],
    ['机器人', ['p1']],
    ['robot-game', ['robot-game-x']],
    ['nothing-like-this', []],
  ];
  for (const [q, want] of cases) assert.deepEqual(slugs(filtered(view({ q }))), want, q);
});

test('pinyin: full syllables and initials find Chinese titles and descriptions; plain matches keep their order', () => {
  const index = {
    vezev: [
      play(1, { title: { zh: '冒险小精灵', en: 'Sprite' }, publishedAt: '2026-01-01T00:00:00Z' }),
      play(2, { title: { zh: '天气', en: 'Maoxian weather' }, publishedAt: '2026-01-03T00:00:00Z' }),
      play(3, { title: { zh: '时钟', en: 'Clock' }, description: { zh: '一场冒险', en: '' }, publishedAt: '2026-01-02T00:00:00Z' }),
      play(4, { title: { zh: '绿色', en: 'Green' } }),
      play(5, { title: { zh: '冒', en: 'x' }, description: { zh: '险', en: '' } }),
    ],
    topics: [],
    categories: [],
    recommendations: [],
  };
  const withPinyin = withCatalog(index, { pinyin: true });
  const without = withCatalog(JSON.parse(JSON.stringify(index)));
  const cases = [
    ['maoxian', ['p2', 'p3', 'p1'], ['p2']],
    ['mx', ['p3', 'p1'], []],
    ['mxxjl', ['p1'], []],
    ['lv', ['p4'], []],
    ['lu', ['p4'], []],
    ['maoxian weather', ['p2'], ['p2']],
  ];
  for (const [q, want, plain] of cases) {
    assert.deepEqual(slugs(withPinyin.get('filtered')(view({ q }))), want, q);
    assert.deepEqual(slugs(without.get('filtered')(view({ q }))), plain, q + ' without pinyin');
  }
  // Runs are kept apart: 冒 and 险 in different fields are no "maoxian".
  assert.ok(!slugs(withPinyin.get('filtered')(view({ q: 'maoxian' }))).includes('p5'));
});

test('featured row: recommendations first, then must-play members to fill, no removed plays, at most 12', () => {
  const plays = Array.from({ length: 20 }, (_, i) => play(i + 1));
  plays[4].removed = true;
  const { get } = withCatalog({
    vezev: plays,
    topics: [{ key: 'must-play', ids: [3, 5, 6, 7, 8, 1] }],
    categories: [],
    recommendations: [1, 2, 99],
  });
  assert.deepEqual(slugs(get('featuredVezev')()), ['p1', 'p2', 'p3', 'p6', 'p7', 'p8']);

  const many = withCatalog({
    vezev: plays.map((p) => ({ ...p, removed: false })),
    topics: [{ key: 'must-play', ids: [20] }],
    categories: [],
    recommendations: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14],
  });
  assert.equal(many.get('featuredVezev')().length, 12);
  assert.ok(!slugs(many.get('featuredVezev')()).includes('p20'));

  const none = withCatalog({ vezev: plays, topics: [], categories: [], recommendations: [] });
  assert.equal(none.get('featuredVezev')().length, 0);
});

test('two recommendations and five must-play members make a row of seven', () => {
  const plays = Array.from({ length: 10 }, (_, i) => play(i + 1));
  const { get } = withCatalog({
    vezev: plays,
    topics: [{ key: 'must-play', ids: [3, 4, 5, 6, 7] }],
    categories: [],
    recommendations: [1, 2],
  });
  assert.equal(get('featuredVezev')().length, 7);
});

test('prose: headings, lists, paragraphs, bold and code; markup is shown, never run', () => {
  const { get } = loadPage();
  const prose = get('prose');
  const cases = [
    ['', '<p class="muted">这里还没有内容。</p>'],
    ['1. one\n2. two', '<ol><li>one</li><li>two</li></ol>'],
    ['【Tips】', '<h4>Tips</h4>'],
    ['## Title\ntext', '<h4>Title</h4><p>text</p>'],
    ['a **bold** word', '<p>a <strong>bold</strong> word</p>'],
    ['use `x<y`', '<p>use <code>x&lt;y</code></p>'],
    ['- a\n* b\n• c\n· d', '<ul><li>a</li><li>b</li><li>c</li><li>d</li></ul>'],
    ["' quoted item", '<ul><li>quoted item</li></ul>'],
    ['line one\r\nline two\n\nnext', '<p>line one<br>line two</p><p>next</p>'],
    ['- a\ntext\n1、甲\n2) 乙', '<ul><li>a</li></ul><p>text</p><ol><li>甲</li><li>乙</li></ol>'],
    ['3.5 mm jack', '<p>3.5 mm jack</p>'],
    ['-5 degrees', '<p>-5 degrees</p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
  ];
  for (const [text, want] of cases) assert.equal(prose(text), want, JSON.stringify(text));
});

test('summary: one plain line for cards, marks dropped', () => {
  const { get } = loadPage();
  const summary = get('summary');
  assert.equal(summary('First line.\n\n## Highlights\n- One\n- **Two**\n1. `Three`'), 'First line. Highlights One Two Three');
  assert.equal(summary('【提示】\n长按'), '提示 长按');
  assert.equal(summary(''), '');
});

test('a catalogue with missing and wrongly typed fields is read without failing', () => {
  const { get } = withCatalog({
    vezev: [
      { id: 1, slug: 'bare' },
      { id: 2, slug: 'odd', title: 'not a text', author: null, gallery: 'x', firmware: null, hearts: 'many' },
      null,
    ],
    topics: [{ key: 'must-play' }, null],
    categories: null,
    recommendations: null,
  });
  const list = get('filtered')(view({ sort: 'hearts' }));
  assert.deepEqual(slugs(list), ['odd', 'bare']);
  assert.equal(list[0].gallery.length, 0);
  assert.equal(list[0].author.name, '');
  assert.equal(get('featuredVezev')().length, 0);
});
