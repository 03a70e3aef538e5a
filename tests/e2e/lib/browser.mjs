// Debian's Chromium driven by playwright-core (no browser download), and the
// checks every page test shares: no CSP violation, no dialog, no page error.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

export const CHROMIUM = process.env.ZEDAD_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.ZEDAD_SHOTS || join(process.cwd(), 'e2e-shots');

export async function launch() {
  // Playwright gives every launch a fresh --user-data-dir of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page in a fresh context at 1280 x 860 that records what must never happen.
export async function openPage(browser, { locale = 'zh-CN' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''));
    });
  });
  const page = await context.newPage();
  const trouble = { dialogs: [], errors: [], csp: [] };
  page.on('dialog', async (d) => {
    trouble.dialogs.push(d.message());
    await d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => trouble.errors.push(e.message));
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) trouble.csp.push(m.text());
  });
  page.trouble = trouble;
  return page;
}

export async function assertClean(page) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'CSP violation reports');
  assert.deepEqual(page.trouble.csp, [], 'CSP console reports');
  assert.deepEqual(page.trouble.dialogs, [], 'dialogs opened by page content');
  assert.deepEqual(page.trouble.errors, [], 'uncaught page errors');
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  // Let pictures and transitions settle; the shot is for a person to look at.
  await page
    .waitForFunction(() => [...document.images].every((i) => i.complete || i.loading === 'lazy'), null, { timeout: 5000 })
    .catch(() => {});
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}

// Waits until the page has its first snapshot and has drawn something.
export async function ready(page) {
  await page.waitForFunction(() => typeof S === 'object' && S.server !== null);
}

// Sets the program's language through the page's own control path.
export async function setLang(page, value) {
  await page.evaluate((v) => setLanguage(v), value);
  await page.waitForFunction((v) => lang === v, value);
}
