// Starts zedad_harness_server (the whole program over the site fixture and a
// simulated card) and hands back its address and token.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const SERVER = process.env.ZEDAD_HARNESS_SERVER || '';

// args: extra options of the harness program; lang: the system language
// the program sees ("zh" or "en").
export async function startHarness({ args = [], lang = 'zh', root = '' } = {}) {
  if (!SERVER) throw new Error('ZEDAD_HARNESS_SERVER is not set');
  const dir = root || mkdtempSync(join(tmpdir(), 'zedad-e2e-'));
  const env = { ...process.env, LC_ALL: lang === 'en' ? 'en_US.UTF-8' : 'zh_CN.UTF-8' };
  delete env.LANGUAGE;
  const child = spawn(SERVER, ['-root', dir, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 20000) stderr = stderr.slice(-20000);
  });
  const lines = createInterface({ input: child.stdout });
  const got = [];
  const ready = new Promise((resolve, reject) => {
    lines.on('line', (l) => {
      got.push(l);
      if (got.length === 2) resolve();
    });
    child.once('exit', (code) => reject(new Error(`harness exited (${code}) before announcing: ${stderr}`)));
  });
  await ready;
  const info = JSON.parse(got[1]);
  const acks = [];
  lines.on('line', (l) => {
    const waiter = acks.shift();
    if (waiter) waiter(l);
  });
  // A program that has gone answers no command: the waiting ones fail at once.
  let gone = '';
  child.once('exit', (code, signal) => {
    gone = `the harness program ended (${signal || code}): ${stderr.slice(-2000)}`;
    for (const waiter of acks.splice(0)) waiter(null);
  });
  return {
    ...info,
    announce: got[0],
    dir,
    stderr: () => stderr,
    // A call to the program's API as the page makes it.
    async api(path, body) {
      const res = await fetch(info.url + 'api/' + path, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { 'X-Zedad-Token': info.token, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      return { status: res.status, json: text ? JSON.parse(text) : null };
    },
    // A test command of the harness program (tests/harness/commands.h);
    // resolves with its result, rejects with its error.
    command(line) {
      return new Promise((resolve, reject) => {
        if (gone) return reject(new Error(`harness command "${line}": ${gone}`));
        acks.push((answer) => {
          const name = line.split(' ')[0];
          if (answer === null) reject(new Error(`harness command "${line}": ${gone}`));
          else if (answer === 'ok ' + name) resolve('');
          else if (answer.startsWith('ok ' + name + ' ')) resolve(answer.slice(name.length + 4));
          else reject(new Error(`harness command "${line}": ${answer}`));
        });
        child.stdin.write(line + '\n');
      });
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      if (!root) rmSync(dir, { recursive: true, force: true });
    },
  };
}
