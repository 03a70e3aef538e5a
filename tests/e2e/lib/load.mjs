// Loads the classic page scripts into a fresh context, as a browser would
// load them into one global scope, so their pure functions can be tested in
// milliseconds without a browser.
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

export const WEB = fileURLToPath(new URL('../../../web/', import.meta.url));

export function loadPage({ pinyin = false, scripts = ['app.js'] } = {}) {
  const context = vm.createContext({ console, URLSearchParams, setTimeout, clearTimeout });
  const files = (pinyin ? ['pinyin-pro.js'] : []).concat(scripts);
  for (const f of files) vm.runInContext(readFileSync(join(WEB, f), 'utf8'), context, { filename: f });
  // Script-scope names (const, let, function) read by name.
  const get = (name) => vm.runInContext(name, context);
  return { context, get, run: (code) => vm.runInContext(code, context) };
}
