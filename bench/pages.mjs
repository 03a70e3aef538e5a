// The pages in headless Chromium against the harness program (the whole
// program over the site fixture, a synced showcase catalogue, the site in a
// child process so the program's process holds only what the program holds):
// at 1,500 plays and at 10,000 for scaling, in one run. One JSON line per case.
//
//   first_grid_N  navigation start to the first 60 cards painted (median of 5 loads)
//   search_N      a search applied to the grid laid out again (median, p95 of the keystrokes)
//   heap_N        JavaScript heap after load, pinyin texts built, after a collection
//   idle_cpu_1500 the program's CPU while one page sits idle for 30 s polling /api/state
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

async function harness(plays) {
  const dir = mkdtempSync(join(tmpdir(), 'zedad-bench-pages-'));
  const child = spawn(
    SERVER,
    ['-root', dir, '-plays', String(plays), '-gallery', '1', '-catalogue', 'showcase', '-separate-site', '-sync'],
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

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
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
} finally {
  await browser.close();
}
