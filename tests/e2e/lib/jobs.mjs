// Waiting on the program's device job and files, for the page tests of the
// install dialog and the tools pages.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

// Resolves with the first truthy value of `probe`, asked every `every` ms
// (the program's state can only be observed by asking).
export async function until(probe, { timeout = 60000, every = 50, what = 'a condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export const jobOf = async (h) => (await h.api('state')).json.flash;

// The device job once `pred` holds for it.
export function waitJob(h, pred, opts = {}) {
  return until(async () => {
    const j = await jobOf(h);
    return pred(j) ? j : null;
  }, { what: 'the device job', ...opts });
}

export const finished = (j) => !j.active && ['done', 'failed', 'cancelled'].includes(j.stage);

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

export const sha256File = (path) => sha256(readFileSync(path));

// A page text in the page's current language.
export const text = (page, key, ...args) => page.evaluate(([k, a]) => t(k, ...a), [key, args]);
