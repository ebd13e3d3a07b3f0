'use strict';
// A second engine for the player page: Debian's Firefox ESR, headless, and a
// PulseAudio daemon of the test's own with a null sink for it to play into.
// Playwright cannot drive Debian's Firefox, so it is started as a plain child
// process on the page's address; the page runs itself.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const READY_BOUND_MS = 20000;
const READY_STEP_MS = 100;
const STOP_GRACE_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The full path of `name` on PATH, or "" when it is not installed.
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (_) { /* not here */ }
  }
  return '';
}

const FIREFOX = process.env.PLIM_FIREFOX || onPath('firefox-esr');
const PULSEAUDIO = onPath('pulseaudio');
const PACTL = onPath('pactl');

// What keeps this machine from running the Firefox test, or "" when nothing does.
function firefoxMissing() {
  const missing = [['firefox-esr', FIREFOX], ['pulseaudio', PULSEAUDIO], ['pactl', PACTL]]
    .filter(([, p]) => !p).map(([n]) => n);
  return missing.length ? `not installed: ${missing.join(', ')}` : '';
}

// A bare profile for a headless run: audio may start without a gesture, and
// nothing of the first-run, telemetry, update or safe-browsing machinery runs.
// Every address but loopback goes to a proxy on a port nobody serves, so
// whatever the browser still tries on its own never leaves 127.0.0.1.
const USER_PREFS = {
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'startup.homepage_welcome_url': '',
  'startup.homepage_welcome_url.additional': '',
  'browser.aboutwelcome.enabled': false,
  'browser.sessionstore.resume_from_crash': false,
  'toolkit.startup.max_resumed_crashes': -1,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.update.auto': false,
  'app.update.enabled': false,
  'app.normandy.enabled': false,
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'media.gmp-manager.updateEnabled': false,
  'browser.search.update': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.trr.mode': 5,
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.no_proxies_on': '127.0.0.1, localhost',
  'network.proxy.allow_hijacking_localhost': false,
  // One content process is plenty for one page on a small machine.
  'dom.ipc.processCount': 1,
};

function userJs(prefs) {
  return Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join('');
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// SIGTERM to the whole process group led by `pid`, SIGKILL when it lingers.
async function stopGroup(pid) {
  try { process.kill(-pid, 'SIGTERM'); } catch (_) { return; }
  const deadline = Date.now() + STOP_GRACE_MS;
  while (groupAlive(pid) && Date.now() < deadline) await sleep(READY_STEP_MS);
  if (groupAlive(pid)) {
    try { process.kill(-pid, 'SIGKILL'); } catch (_) { /* gone */ }
    const last = Date.now() + STOP_GRACE_MS;
    while (groupAlive(pid) && Date.now() < last) await sleep(READY_STEP_MS);
  }
}

// A PulseAudio daemon with one null sink, listening on a socket of its own
// under a fresh directory, with anonymous access (so clients need no cookie).
// Resolves to { server, stop() }; `server` is the PULSE_SERVER value.
async function startNullSink() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'plim-pulse-'));
  const run = path.join(root, 'run');
  const home = path.join(root, 'home');
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(home);
  const socket = path.join(root, 'native');
  const server = `unix:${socket}`;
  // As root it warns that it is meant for a user session, and runs.
  const child = spawn(PULSEAUDIO, ['-n', '--daemon=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--load=module-null-sink', `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`], {
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const handle = {
    server,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        const force = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* gone */ } },
          STOP_GRACE_MS);
        try { process.kill(child.pid, 'SIGTERM'); } catch (_) { /* gone */ }
        await gone;
        clearTimeout(force);
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + READY_BOUND_MS;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await handle.stop();
      throw new Error(`pulseaudio exited at once: ${log}`);
    }
    try {
      const sinks = execFileSync(PACTL, ['--server', server, 'list', 'short', 'sinks'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 });
      if (/\bnull\b/.test(sinks)) return handle;
    } catch (_) { /* not listening yet */ }
    if (Date.now() > deadline) {
      await handle.stop();
      throw new Error(`pulseaudio did not offer its null sink: ${log}`);
    }
    await sleep(READY_STEP_MS);
  }
}

// Headless Firefox ESR on `url` with a fresh profile and HOME, in a process
// group of its own (its content and helper processes share it), finding its
// sound server through `pulseServer`. Resolves to { pid, output(), stop() }.
function launchFirefox(url, { pulseServer }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'plim-firefox-'));
  const dirs = {};
  for (const d of ['profile', 'home', 'run', 'config', 'cache']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d], { mode: 0o700 });
  }
  fs.writeFileSync(path.join(dirs.profile, 'user.js'), userJs(USER_PREFS));
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--profile', dirs.profile, url], {
    env: {
      PATH: process.env.PATH,
      HOME: dirs.home,
      LANG: 'C.UTF-8',
      XDG_RUNTIME_DIR: dirs.run,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      PULSE_SERVER: pulseServer,
      MOZ_CRASHREPORTER_DISABLE: '1',
    },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  child.on('error', (e) => { out += `cannot start ${FIREFOX}: ${e.message}\n`; });
  return {
    pid: child.pid,
    output: () => out,
    async stop() {
      await stopGroup(child.pid);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

module.exports = { firefoxMissing, startNullSink, launchFirefox };
