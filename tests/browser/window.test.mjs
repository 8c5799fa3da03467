// End to end in a real window: on a virtual display (Xvfb) the launcher
// (`nerio` without arguments) becomes the engine, the engine opens the
// real Chromium in application mode on its port, the page draws, and
// "/api/uiseen" says so.
//
// Chromium refuses to run as root with its sandbox on, and the product
// does not switch the sandbox off: as root this test runs the launcher as
// an unprivileged user of its own ("nerio-test"), created when missing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, it } from 'node:test';

import { NERIO, api, deadline, offlineSettings, until } from './lib/engine.mjs';

const USER = 'nerio-test';
const asRoot = process.getuid() === 0;

function ensureUser() {
  try {
    execFileSync('id', ['-u', USER], { stdio: 'ignore' });
  } catch {
    execFileSync('useradd', ['--create-home', '--shell', '/usr/sbin/nologin', USER], { stdio: 'inherit' });
  }
  const home = execFileSync('getent', ['passwd', USER], { encoding: 'utf8' }).split(':')[5];
  return { home, uid: Number(execFileSync('id', ['-u', USER], { encoding: 'utf8' })) };
}

// Xvfb on the first free display, which it reports on a pipe.
async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    proc.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(':' + got.trim());
    });
    proc.on('exit', () => reject(new Error('Xvfb ended: ' + err)));
    setTimeout(() => reject(new Error('Xvfb did not start: ' + err)), 15000).unref();
  });
  return { proc, display };
}

let xvfb;
before(async () => { xvfb = await startXvfb(); });
after(() => { xvfb?.proc.kill(); });

it('the launcher starts the engine, which opens Chromium in app mode; the page draws and /api/uiseen says so', async () => {
  const user = asRoot ? ensureUser() : { home: os.homedir(), uid: process.getuid() };
  const localAppData = await fsp.mkdtemp(path.join(os.tmpdir(), 'nerio-window-'));
  const settings = path.join(localAppData, 'settings.json');
  await fsp.writeFile(settings, JSON.stringify(offlineSettings()));
  if (asRoot) execFileSync('chown', ['-R', USER, localAppData]);

  const env = {
    LOCALAPPDATA: localAppData,
    DISPLAY: xvfb.display,
    HOME: user.home,
    // The real browser from the system, found by the engine on PATH.
    PATH: '/usr/local/bin:/usr/bin:/bin',
    NERIO_SETTINGS: settings,
  };
  const envArgs = Object.entries(env).map(([k, v]) => `${k}=${v}`);
  const [cmd, args] = asRoot
    ? ['runuser', ['-u', USER, '--', 'env', '-i', ...envArgs, NERIO]]
    : ['env', ['-i', ...envArgs, NERIO]];
  const log = fs.openSync(path.join(localAppData, 'launcher.out'), 'w');
  // A process group of its own: the browser it leaves behind goes with it.
  const launcher = spawn(cmd, args, { stdio: ['ignore', log, log], detached: true });
  fs.closeSync(log);
  const exited = once(launcher, 'exit');
  const dataDir = path.join(localAppData, 'Nerio');
  try {
    const port = await until(async () => {
      const p = Number((await fsp.readFile(path.join(dataDir, 'port'), 'utf8')).trim());
      return p > 0 && (await api(p, '/api/state')).version ? p : 0;
    }, 'the engine started by the launcher', 15000);

    const since = Date.now();
    const seen = await until(async () => {
      const r = await api(port, '/api/uiseen');
      return r.at > 0 ? r.at : 0;
    }, 'the page drawn in the window', 45000);
    assert.ok(seen > since - 60000 && seen <= Date.now() + 1000, `uiseen ${seen}`);

    // The page's script runs in the window: its polls keep the mark fresh.
    await until(async () => (await api(port, '/api/uiseen')).at > seen, 'a poll from the window', 10000);

    // The window is the product's: its own profile, app mode on this port.
    assert.ok(fs.existsSync(path.join(dataDir, 'window1')), 'profile folder "window1"');
    const cmdlines = execFileSync('ps', ['-u', String(user.uid), '-o', 'args='], { encoding: 'utf8' });
    assert.match(cmdlines, new RegExp(`--app=http://127\\.0\\.0\\.1:${port}/ .*--window-size=460,820`));
    // The window keeps polling.
    const journal = await fsp.readFile(path.join(dataDir, 'journal.txt'), 'utf8');
    assert.doesNotMatch(journal, /окно замолчало/);

    await api(port, '/api/quit', {});
    const [code] = await Promise.race([exited, deadline(15000, [null])]);
    assert.equal(code, 0, 'the launcher ended with its engine');
  } finally {
    try {
      process.kill(-launcher.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await fsp.rm(localAppData, { recursive: true, force: true }).catch(() => {});
  }
});
