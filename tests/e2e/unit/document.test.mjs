// The page document and the page files as the content security policy
// needs them: no inline script or style anywhere, the scripts in order.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { WEB } from '../lib/load.mjs';

const html = readFileSync(join(WEB, 'index.html'), 'utf8');

test('index.html: meta placeholders, title, style sheet and the scripts in their order', () => {
  assert.match(html, /<html lang="zh-CN">/);
  for (const [name, value] of [['vezev-token', '__TOKEN__'], ['vezev-native', '__NATIVE__'], ['vezev-version', '__VERSION__']]) {
    assert.ok(html.includes(`<meta name="${name}" content="${value}">`), name);
  }
  assert.ok(html.includes('<title>AI Velmora 玩法社区</title>'));
  assert.ok(html.includes('<link rel="icon" href="/logo.svg">'));
  assert.ok(html.includes('<link rel="stylesheet" href="/app.css">'));
  const scripts = [...html.matchAll(/<script([^>]*)><\/script>/g)].map((m) => m[1].trim());
  assert.deepEqual(scripts, [
    'src="/app.js"',
    'src="/phone-countries.js"',
    'src="/community.js"',
    'src="/tools.js"',
    'src="/ble.js"',
    'type="module" src="/ble-boot.js"',
  ]);
  for (const id of ['topnav', 'topright', 'app', 'modal-root', 'toast']) assert.ok(html.includes(`id="${id}"`), id);
});

test('no page file carries inline script, inline style or event-handler attributes', () => {
  const files = readdirSync(WEB).filter((f) => /\.(html|js)$/.test(f) && f !== 'pinyin-pro.js');
  for (const f of files) {
    const text = readFileSync(join(WEB, f), 'utf8');
    assert.doesNotMatch(text, /\sstyle\s*=\s*["']/i, f + ': style attribute');
    assert.doesNotMatch(text, /<style[\s>]/i, f + ': style element');
    assert.doesNotMatch(text, /\son[a-z]+\s*=\s*["']/i, f + ': event-handler attribute');
    assert.doesNotMatch(text, /javascript:/i, f + ': javascript: link');
    assert.doesNotMatch(text, /\beval\s*\(|new Function\s*\(/, f + ': code from text');
    if (f.endsWith('.html')) assert.doesNotMatch(text, /<script(?![^>]*\ssrc=)[^>]*>/i, f + ': inline script');
  }
});

test('the embedded pinyin library is the pinned package file with its licence notice', () => {
  const require = createRequire(import.meta.url);
  const pkgDir = join(require.resolve('pinyin-pro/package.json'), '..');
  const pkg = JSON.parse(readFileSync(join(pkgDir, 'package.json'), 'utf8'));
  const lock = JSON.parse(readFileSync(join(WEB, '..', 'package-lock.json'), 'utf8'));
  assert.equal(lock.packages['node_modules/pinyin-pro'].version, pkg.version);
  const asset = readFileSync(join(WEB, 'pinyin-pro.js'), 'utf8');
  const dist = readFileSync(join(pkgDir, 'dist', 'index.js'), 'utf8');
  assert.ok(asset.startsWith(`/*! pinyin-pro ${pkg.version} `), 'header names the pinned version');
  assert.ok(asset.includes('Permission is hereby granted, free of charge'), 'licence text');
  assert.ok(asset.endsWith(dist), 'the package file follows unchanged');
  const notice = readFileSync(join(WEB, '..', 'third_party', 'pinyin-pro', 'LICENSE'), 'utf8');
  assert.equal(notice, readFileSync(join(pkgDir, 'LICENSE'), 'utf8'));
});
