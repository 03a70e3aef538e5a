// The pages in headless Chromium against the harness program (the whole
// program over the site fixture, a synced showcase catalogue, the site in a
// child process so the program's process holds only what the program holds):
// at 1,500 plays and at 10,000 for scaling, in one run. One JSON line per case.
//
//   first_grid_N  navigation start to the first 60 cards painted (median of 5 loads)
//   search_N      a search applied to the grid laid out again (median, p95 of the keystrokes)
//   heap_N        JavaScript heap after load, pinyin texts built, after a collection
//   idle_cpu_1500 the program's CPU while one page sits idle for 30 s polling /api/state
//   install_page  a 3.4 MB install at 460800 baud started from the install
//                 dialog, the page open and polling, against the same install
//                 started through the API with no page: job times (endedAt -
//                 startedAt), their ratio, and how far the percentage the
//                 dialog showed lagged the job's (sampled every 50 ms through
//                 the API in both runs, so both carry the same sampler; a
//                 lag is known to within that sampling period, so it counts
//                 as over one polling period only beyond 700 + 50 ms), the
//                 longest gap between the dialog's own state requests and
//                 the longest time from an answer to the dialog showing it
//   install_page_cpu  the program's CPU during those two installs
//
// ZEDAD_PAGES_CASES=grid,install runs only some groups (default: both).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const SERVER = process.env.ZEDAD_HARNESS_SERVER;
const CHROMIUM = process.env.ZEDAD_CHROMIUM || '/usr/bin/chromium';
const TICK = 100; // clock ticks per second on Linux
const IDLE_SECONDS = Number(process.env.ZEDAD_IDLE_SECONDS || 30);

const CASES = new Set((process.env.ZEDAD_PAGES_CASES || 'grid,install').split(','));
const POLL_BUSY_MS = 700; // the pages' polling period while a job runs
const SAMPLE_MS = 50;

const emit = (o) => console.log(JSON.stringify(o));
const round = (x, d = 1) => Math.round(x * 10 ** d) / 10 ** d;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];

function status(pid, key) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) / 1024 : 0;
}

function cpuTicks(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]); // utime + stime
}

async function harness(plays, extra = []) {
  const dir = mkdtempSync(join(tmpdir(), 'zedad-bench-pages-'));
  const child = spawn(
    SERVER,
    ['-root', dir, '-plays', String(plays), '-gallery', '1', '-catalogue', 'showcase', '-separate-site', '-sync', ...extra],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: child.stdout });
  const got = [];
  await new Promise((resolve, reject) => {
    lines.on('line', (l) => got.push(l) === 2 && resolve());
    child.once('exit', (c) => reject(new Error('harness exited ' + c)));
  });
  const info = JSON.parse(got[1]);
  return {
    ...info,
    pid: child.pid,
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function measure(browser, plays) {
  const h = await harness(plays);
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();

  const grids = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(h.url);
    await page.waitForFunction(() => performance.getEntriesByName('zedad-first-grid').length > 0, null, { timeout: 120000 });
    const ms = await page.evaluate(() => {
      const cards = document.querySelectorAll('#grid .card').length;
      return cards >= 60 ? performance.getEntriesByName('zedad-first-grid')[0].startTime : -1;
    });
    if (ms < 0) throw new Error('fewer than 60 cards in the first grid');
    grids.push(ms);
  }

  await page.waitForFunction(() => S.pinyinReady === true, null, { timeout: 120000 });
  // Keystrokes as a person types them: prefixes, a pinyin word, deletions.
  const words = ['weather station', 'maoxian', 'pixel clock'];
  const queries = [];
  for (const w of words) {
    for (let i = 1; i <= w.length; i++) queries.push(w.slice(0, i));
    for (let i = w.length - 1; i >= 0; i--) queries.push(w.slice(0, i));
  }
  const times = await page.evaluate((qs) => {
    const out = [];
    for (const q of qs) {
      const t0 = performance.now();
      runSearch(q);
      void document.getElementById('grid').offsetHeight; // the grid laid out
      out.push(performance.now() - t0);
    }
    return out;
  }, queries);

  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');

  let idle = null;
  if (plays === 1500) {
    await page.evaluate(() => runSearch(''));
    const t0 = Date.now();
    const c0 = cpuTicks(h.pid);
    await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
    const c1 = cpuTicks(h.pid);
    idle = (100 * (c1 - c0)) / TICK / ((Date.now() - t0) / 1000);
  }
  const rss = status(h.pid, 'VmHWM');
  await context.close();
  await h.stop();
  return { grid: median(grids), searchMedian: median(times), searchP95: p95(times), heap: usedSize / 1048576, idle, rss };
}

const api = async (h, path, body) => {
  const res = await fetch(h.url + 'api/' + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Zedad-Token': h.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
};

// Samples the device job every SAMPLE_MS until it has finished: [{at, stage,
// percent}] with `at` the time the request was sent (the job had reached
// that percentage no later than the answer), and the final job state.
async function followJob(h) {
  const samples = [];
  for (;;) {
    const at = Date.now();
    const job = (await api(h, 'state')).flash;
    samples.push({ at, stage: job.stage, percent: job.percent | 0 });
    if (!job.active && ['done', 'failed', 'cancelled'].includes(job.stage)) return { samples, job };
    await new Promise((r) => setTimeout(r, SAMPLE_MS - Math.min(SAMPLE_MS - 1, Date.now() - at)));
  }
}

// One install of the first play on a fresh program with a real-rate line,
// from the install dialog (`page`) or through the API alone.
async function installOnce(browser, withPage) {
  const h = await harness(12, ['-line', 'real', '-fetch']);
  let context = null;
  let page = null;
  try {
    if (withPage) {
      context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      page = await context.newPage();
      await page.goto(h.url);
      await page.waitForSelector(`#grid .card[data-slug="${h.slug}"] [data-action="flash"].ready`, { timeout: 120000 });
      await page.click(`#grid .card[data-slug="${h.slug}"] [data-action="flash"]`);
      await page.waitForSelector('.port-choice input:checked', { timeout: 60000 });
      await page.check('[data-action="flash-agree"]');
      // What the dialog shows, each time it changes: the stage line and the
      // percentage under the bar.
      await page.evaluate(() => {
        window.__shown = [];
        const body = document.getElementById('modal-body');
        const note = () => {
          const phase = body.querySelector('.phase');
          const fig = body.querySelector('.bar-figures span:last-child');
          const rec = {
            at: Date.now(),
            perf: performance.now(),
            phase: phase ? phase.textContent : '',
            percent: fig ? parseInt(fig.textContent, 10) || 0 : 0,
            done: !!body.querySelector('.result-mark'),
          };
          const last = window.__shown[window.__shown.length - 1];
          if (!last || last.phase !== rec.phase || last.percent !== rec.percent || last.done !== rec.done) window.__shown.push(rec);
        };
        new MutationObserver(note).observe(body, { childList: true, subtree: true, characterData: true });
        performance.setResourceTimingBufferSize(100000);
        performance.clearResourceTimings();
      });
    }
    const t0 = Date.now();
    const c0 = cpuTicks(h.pid);
    if (page) await page.click('[data-action="start-flash"]');
    else await api(h, 'flash/start', { slug: h.slug, port: h.port });
    const { samples, job } = await followJob(h);
    const c1 = cpuTicks(h.pid);
    const wall = (Date.now() - t0) / 1000;
    if (job.stage !== 'done') throw new Error('install ended in ' + job.stage + ': ' + job.error);
    const ms = Date.parse(job.endedAt) - Date.parse(job.startedAt);
    const out = { ms, cpu: (100 * (c1 - c0)) / TICK / wall, rss: status(h.pid, 'VmHWM') };
    if (page) {
      await page.waitForSelector('.result-mark.ok', { timeout: 10000 });
      const shown = await page.evaluate(() => window.__shown);
      const writing = shown.filter((r) => /…$/.test(r.phase) && r.percent > 0 && !r.done);
      // For every sample of the writing stage: how long until the dialog
      // showed at least that percentage.
      const lags = [];
      for (const smp of samples) {
        if (smp.stage !== 'writing' || smp.percent <= 0) continue;
        const seen = writing.find((r) => r.percent >= smp.percent) || shown.find((r) => r.done);
        if (seen) lags.push(Math.max(0, seen.at - smp.at));
      }
      const doneAt = shown.find((r) => r.done);
      // The dialog's own state requests while the job wrote: the longest gap
      // between two of them, and the longest time from an answer to the
      // dialog showing it.
      const polls = await page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((e) => /\/api\/state$/.test(e.name))
          .map((e) => [e.startTime, e.responseEnd]),
      );
      const from = writing.length ? writing[0].perf : 0;
      const to = writing.length ? writing[writing.length - 1].perf : 0;
      const during = polls.filter(([start]) => start >= from && start <= to);
      let gap = 0;
      for (let i = 1; i < during.length; i++) gap = Math.max(gap, during[i][0] - during[i - 1][0]);
      let draw = 0;
      for (const r of writing) {
        const answered = polls.filter(([, end]) => end <= r.perf).pop();
        if (answered) draw = Math.max(draw, r.perf - answered[1]);
      }
      out.pollGap = gap;
      out.draw = draw;
      out.lagMax = lags.length ? Math.max(...lags) : NaN;
      out.lagP95 = lags.length ? p95(lags) : NaN;
      out.doneLag = doneAt ? doneAt.at - Date.parse(job.endedAt) : NaN;
      out.updates = writing.length;
    }
    return out;
  } finally {
    await context?.close();
    await h.stop();
  }
}

async function measureInstall(browser) {
  const pairs = Number(process.env.ZEDAD_INSTALL_PAIRS || 1);
  const without = [];
  const withPage = [];
  for (let i = 0; i < pairs; i++) {
    without.push(await installOnce(browser, false));
    withPage.push(await installOnce(browser, true));
  }
  const med = (runs, k) => median(runs.map((r) => r[k]));
  const ms = med(withPage, 'ms');
  const peer = med(without, 'ms');
  const lagMax = Math.max(...withPage.map((r) => r.lagMax));
  const rss = round(Math.max(...withPage.concat(without).map((r) => r.rss)));
  emit({
    case: 'install_page',
    ms: round(ms, 0),
    peer_ms: round(peer, 0),
    ratio: round(ms / peer, 4),
    bound_ratio: 1.02,
    lag_max_ms: round(lagMax, 0),
    lag_p95_ms: round(med(withPage, 'lagP95'), 0),
    poll_ms: POLL_BUSY_MS,
    sample_ms: SAMPLE_MS,
    lag_over_poll: lagMax > POLL_BUSY_MS + SAMPLE_MS,
    poll_gap_max_ms: round(Math.max(...withPage.map((r) => r.pollGap)), 1),
    draw_max_ms: round(Math.max(...withPage.map((r) => r.draw)), 1),
    done_shown_after_ms: round(med(withPage, 'doneLag'), 0),
    progress_updates: med(withPage, 'updates'),
    runs: pairs,
    peak_rss_mb: rss,
  });
  const cpu = med(withPage, 'cpu');
  const peerCpu = med(without, 'cpu');
  emit({
    case: 'install_page_cpu',
    percent: round(cpu, 2),
    peer_percent: round(peerCpu, 2),
    ratio: round(cpu / peerCpu, 3),
    bound_ratio: 1.1,
    peak_rss_mb: rss,
  });
}

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
async function gridCases(browser) {
  const small = await measure(browser, 1500);
  const large = await measure(browser, 10000);
  const r1 = round(small.rss);
  const r2 = round(large.rss);
  emit({ case: 'first_grid_1500', ms: round(small.grid), bound_ms: 500, ratio: round(small.grid / 500, 3), peak_rss_mb: r1 });
  emit({ case: 'first_grid_10000', ms: round(large.grid), peer_ms: round(small.grid), ratio: round(large.grid / small.grid, 3), peak_rss_mb: r2 });
  emit({
    case: 'search_1500',
    median_ms: round(small.searchMedian, 2),
    p95_ms: round(small.searchP95, 2),
    bound_median_ms: 16,
    bound_p95_ms: 50,
    ratio: round(Math.max(small.searchMedian / 16, small.searchP95 / 50), 3),
    peak_rss_mb: r1,
  });
  emit({
    case: 'search_10000',
    median_ms: round(large.searchMedian, 2),
    p95_ms: round(large.searchP95, 2),
    bound_median_ms: round(3 * small.searchMedian, 2),
    bound_p95_ms: round(3 * small.searchP95, 2),
    ratio: round(Math.max(large.searchMedian / (3 * small.searchMedian), large.searchP95 / (3 * small.searchP95)), 3),
    peak_rss_mb: r2,
  });
  emit({ case: 'heap_1500', mb: round(small.heap), bound_mb: 40, ratio: round(small.heap / 40, 3), peak_rss_mb: r1 });
  emit({ case: 'heap_10000', mb: round(large.heap), peer_mb: round(small.heap), ratio: round(large.heap / small.heap, 3), peak_rss_mb: r2 });
  emit({ case: 'idle_cpu_1500', percent: round(small.idle, 2), bound_percent: 1, ratio: round(small.idle / 1, 3), peak_rss_mb: r1 });
}

try {
  if (CASES.has('install')) await measureInstall(browser);
  if (CASES.has('grid')) await gridCases(browser);
} finally {
  await browser.close();
}
