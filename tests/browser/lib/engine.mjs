// The real engine (`nerio --engine`) in a temporary user folder, the demo
// service, and the cores the tests place where the engine looks for one.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
// The product build; NERIO_BUILD names another one.
export const BUILD = path.resolve(process.env.NERIO_BUILD || path.join(ROOT, 'build'));
export const NERIO = path.join(BUILD, 'src/nerio');
export const FAKECORE = path.join(BUILD, 'tests/doubles/core/fakecore');
export const DEMO_SERVICE = path.join(BUILD, 'tools/demo/demo_service');
// The real core the build was configured with (scripts/build-core.sh's
// folder, NERIO_CORE_DIR in the build's CMake cache).
export function coreDir() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  const m = cache.match(/^NERIO_CORE_DIR:PATH=(.*)$/m);
  if (!m || !m[1]) throw new Error('the build names no core (NERIO_CORE_DIR)');
  return path.join(m[1], 'linux');
}
export const SHOTS = path.join(BUILD, 'browser-shots');

export const KEY = '3f8a7c2e-1b4d-4e6f-9a0b-c1d2e3f40516';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves to `value` after `ms`, for races against an event; it does not
// keep the process alive once the event came.
export const deadline = (ms, value = null) => new Promise((r) => setTimeout(() => r(value), ms).unref());

// Polls `fn` until it returns a truthy value; throws with `what` after
// `limit` milliseconds.
export async function until(fn, what, limit = 10000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// Settings that keep every service address on a closed loopback port, so
// nothing leaves the machine and every service request fails at once.
export function offlineSettings() {
  const dead = '127.0.0.1:9';
  return {
    apiHosts: [dead, dead, dead, dead],
    siteHost: dead,
    channelListURLs: [1, 2, 3, 4].map((i) => `https://${dead}/channels${i}.json`),
    dnsResolver: dead,
    coreURL: `https://${dead}/app/xray.exe`,
    probeURLs: [`http://${dead}/a`, `http://${dead}/b`],
    internetURLs: [`http://${dead}/c`, `http://${dead}/d`],
  };
}

// A signed-in state.json that the engine will not sync at start.
export function signedIn(extra = {}) {
  return { key: KEY, expire: 0, nodes: [], selected: 0, syncedAt: Math.floor(Date.now() / 1000), ...extra };
}

// A core launcher script padded past the size under which the engine
// would download a core; the shell never reads past the exec.
export function coreScript(body) {
  const pad = ('# ' + 'x'.repeat(100000) + '\n').repeat(10);
  return '#!/bin/sh\n' + body + '\n' + pad;
}

const q = (s) => "'" + String(s).replace(/'/g, "'\\''") + "'";
export const fakeCore = (env = '') => coreScript(`exec ${env ? 'env ' + env + ' ' : ''}${q(FAKECORE)} "$@"`);
export const xrayCore = () => coreScript(`exec ${q(path.join(coreDir(), 'xray'))} "$@"`);

async function writeExecutable(file, text) {
  await fsp.writeFile(file, text);
  await fsp.chmod(file, 0o755);
}

// One loopback request to an engine; answers the decoded JSON, or the
// response itself for a body that is not JSON.
export async function api(port, route, body) {
  const init = body === undefined ? { method: 'GET' } : { method: 'POST', body: JSON.stringify(body) };
  const r = await fetch(`http://127.0.0.1:${port}${route}`, { ...init, signal: AbortSignal.timeout(30000) });
  const text = await r.text();
  try {
    return JSON.parse(text);
  } catch {
    return { status: r.status, text };
  }
}

// Starts `nerio --engine` with LOCALAPPDATA in a fresh folder, a stand-in
// "chromium" (and "xdg-open") on PATH that does nothing, and the given
// state.json, settings and core. Returns once the API answers.
export async function startEngine({ state, settings = offlineSettings(), settingsFile, core, env = {} } = {}) {
  const home = await fsp.mkdtemp(path.join(os.tmpdir(), 'nerio-browser-'));
  const dataDir = path.join(home, 'Nerio');
  const bin = path.join(home, 'bin');
  await fsp.mkdir(dataDir, { recursive: true });
  await fsp.mkdir(bin);
  for (const name of ['chromium', 'xdg-open']) await writeExecutable(path.join(bin, name), '#!/bin/sh\nexit 0\n');
  if (state) await fsp.writeFile(path.join(dataDir, 'state.json'), JSON.stringify(state));
  if (core) await writeExecutable(path.join(dataDir, 'xray'), core);
  // The engine runs only the core it knows by its digest: the core placed
  // here is the known one unless the settings name another.
  if (core) {
    if (settingsFile) settings = JSON.parse(await fsp.readFile(settingsFile, 'utf8'));
    if (settings && typeof settings === 'object' && !('coreSHA256' in settings)) {
      const digest = crypto.createHash('sha256').update(await fsp.readFile(path.join(dataDir, 'xray'))).digest('hex');
      settings = { ...settings, coreSHA256: digest };
      settingsFile = undefined;
    }
  }
  if (!settingsFile) {
    settingsFile = path.join(home, 'settings.json');
    await fsp.writeFile(settingsFile, JSON.stringify(settings));
  }

  const log = fs.openSync(path.join(home, 'engine.out'), 'w');
  const proc = spawn(NERIO, ['--engine'], {
    env: {
      ...process.env,
      LOCALAPPDATA: home,
      PATH: bin + ':' + process.env.PATH,
      NERIO_SETTINGS: settingsFile,
      // Adapter mode would take the whole machine.
      NERIO_NO_TUN: '1',
      ...env,
    },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  const exited = once(proc, 'exit').then(([code, signal]) => ({ code, signal }));
  let gone = null;
  exited.then((e) => { gone = e; });

  const portFile = path.join(dataDir, 'port');
  const port = await until(async () => {
    if (gone) throw new Error('the engine ended at start: ' + JSON.stringify(gone));
    const p = Number((await fsp.readFile(portFile, 'utf8')).trim());
    return p > 0 && (await api(p, '/api/state')).version ? p : 0;
  }, 'the engine API').catch(async (e) => {
    proc.kill('SIGKILL');
    const out = await fsp.readFile(path.join(home, 'engine.out'), 'utf8').catch(() => '');
    throw new Error(e.message + '\n' + out);
  });

  return {
    port,
    url: `http://127.0.0.1:${port}/`,
    home,
    dataDir,
    proc,
    exited,
    get running() { return gone === null; },
    api: (route, body) => api(port, route, body),
    readState: async () => JSON.parse(await fsp.readFile(path.join(dataDir, 'state.json'), 'utf8')),
    journal: () => fsp.readFile(path.join(dataDir, 'journal.txt'), 'utf8').catch(() => ''),
    // Asks the engine to end, kills it when it does not, removes the folder.
    async stop() {
      if (gone === null) {
        await api(port, '/api/quit', {}).catch(() => {});
        const ended = await Promise.race([exited, deadline(8000)]);
        if (!ended) proc.kill('SIGKILL');
        await exited;
      }
      await fsp.rm(home, { recursive: true, force: true });
    },
  };
}

// The demo service (tools/demo): the service's server, DNS, a VLESS server
// on 127.0.0.2 and a probe page. Returns its facts (demo.json) and stop().
export async function startDemoService() {
  const out = await fsp.mkdtemp(path.join(os.tmpdir(), 'nerio-demo-'));
  const log = fs.openSync(path.join(out, 'demo.out'), 'w');
  const proc = spawn(DEMO_SERVICE, ['--out', out], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const exited = once(proc, 'exit');
  let gone = false;
  exited.then(() => { gone = true; });
  const facts = await until(async () => {
    if (gone) throw new Error('the demo service ended at start');
    return JSON.parse(await fsp.readFile(path.join(out, 'demo.json'), 'utf8'));
  }, 'the demo service', 30000).catch(async (e) => {
    proc.kill('SIGKILL');
    throw new Error(e.message + '\n' + (await fsp.readFile(path.join(out, 'demo.out'), 'utf8').catch(() => '')));
  });
  return {
    ...facts,
    output: () => fsp.readFile(path.join(out, 'demo.out'), 'utf8'),
    async stop() {
      if (!gone) {
        proc.kill('SIGTERM');
        await Promise.race([exited, deadline(10000)]);
        if (!gone) proc.kill('SIGKILL');
      }
      await fsp.rm(out, { recursive: true, force: true });
    },
  };
}

// GETs `url` through the core's SOCKS5 inbound (curl, host names resolved
// by the proxy); the body, or "" when the request failed.
export function fetchViaCore(url) {
  try {
    return execFileSync('curl', ['-s', '-m', '10', '-x', 'socks5h://127.0.0.1:10808', url], { encoding: 'utf8' });
  } catch {
    return '';
  }
}
