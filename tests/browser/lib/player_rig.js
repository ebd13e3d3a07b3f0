'use strict';
// The shared player under test: `plim-tts` commands in a fresh HOME against the
// local speech stand-in, the drainer they start (ended by the pid in its lock),
// the event log, and the pages opened on the player with what each of them sent.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./browser');
const { startSpeechStandin, makeHome, binary } = require('./processes');

const COMMAND_BOUND_MS = 60000;
const PLAYER_START_BOUND_MS = 15000;
const EVENT_STEP_MS = 100;
const DRAINER_STOP_GRACE_MS = 3000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch (_) {
    return [];
  }
}

// The query of a page request as an object, plus its route ("ev", "poll" …).
function parseRequest(url) {
  const u = new URL(url);
  const route = u.pathname.slice(u.pathname.lastIndexOf('/') + 1);
  const params = {};
  for (const pair of u.search.slice(1).split('&')) {
    const eq = pair.indexOf('=');
    if (eq > 0 && !(pair.slice(0, eq) in params)) params[pair.slice(0, eq)] = pair.slice(eq + 1);
  }
  return { route, params, path: u.pathname };
}

class PlayerRig {
  // One speech stand-in and one fresh HOME; `stop()` ends and removes all of it.
  static async start() {
    const rig = new PlayerRig();
    rig.standin = await startSpeechStandin();
    rig.dirs = makeHome();
    return rig;
  }

  constructor() {
    this.standin = null;
    this.dirs = null;
    this.browsers = [];
    this.children = new Set();
    this.drainerPids = new Set();
  }

  get home() { return this.dirs.home; }
  get cwd() { return this.dirs.cwd; }
  get stateDir() { return path.join(this.dirs.home, '.plim', 'tts'); }
  file(name) { return path.join(this.dirs.cwd, name); }

  // A scrubbed environment: no workspace or desktop tools on PATH, so the
  // drainer's surface offers fail quietly and the test's own browser is the page.
  env(extra = {}) {
    return {
      PATH: process.env.PATH,
      HOME: this.dirs.home,
      LANG: 'C.UTF-8',
      PLIM_TTS_API: this.standin.url,
      ...extra,
    };
  }

  // Starts `plim-tts args`; resolves to { status, stdout, stderr, endedAt } when
  // it exits. A command still running after its bound is ended by its pid.
  spawn(args, { env = {}, timeoutMs = COMMAND_BOUND_MS } = {}) {
    const child = spawn(binary('PLIM_TTS_BIN'), args, {
      env: this.env(env),
      cwd: this.dirs.cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.children.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const done = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* gone */ }
      }, timeoutMs);
      child.on('error', (e) => { clearTimeout(timer); reject(e); });
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        this.children.delete(child);
        this.noteDrainer();
        resolve({ status: signal ? `signal ${signal}` : code, stdout, stderr, endedAt: Date.now() });
      });
    });
    done.pid = child.pid;
    return done;
  }

  run(args, opts) { return this.spawn(args, opts); }

  // The drainer a command started is not our child: it is found through its
  // lock and remembered, so stop() can end it by that pid.
  noteDrainer() {
    const pid = this.lockPid();
    if (pid && commandLine(pid).includes('__drain')) this.drainerPids.add(pid);
  }

  lockPid() {
    try {
      const pid = Number.parseInt(fs.readFileSync(path.join(this.stateDir, 'drainer.lock'), 'utf8'), 10);
      return Number.isInteger(pid) && pid > 0 ? pid : 0;
    } catch (_) {
      return 0;
    }
  }

  // The live player's port, once a drainer holds the lock and has published it.
  async playerPort(boundMs = PLAYER_START_BOUND_MS) {
    const deadline = Date.now() + boundMs;
    for (;;) {
      this.noteDrainer();
      try {
        const info = JSON.parse(fs.readFileSync(path.join(this.stateDir, 'player.json'), 'utf8'));
        const pid = this.lockPid();
        if (Number.isInteger(info.port) && info.port > 0 && pid && alive(pid)) return info.port;
      } catch (_) { /* not yet */ }
      if (Date.now() > deadline) throw new Error('no live player appeared');
      await sleep(EVENT_STEP_MS);
    }
  }

  playerUrl(port) { return `http://127.0.0.1:${port}/`; }

  // The live drainer's access key, as our own commands read it ("" when there is none).
  playerKey() {
    try {
      return fs.readFileSync(path.join(this.stateDir, 'player.key'), 'utf8');
    } catch (_) {
      return '';
    }
  }

  async playerState(port) {
    const r = await fetch(`${this.playerUrl(port)}state?key=${this.playerKey()}`, { cache: 'no-store' });
    return r.json();
  }

  events() {
    let text = '';
    try {
      text = fs.readFileSync(path.join(this.stateDir, 'events.jsonl'), 'utf8');
    } catch (_) {
      return [];
    }
    const out = [];
    for (const line of text.split('\n')) {
      if (!line) continue;
      try { out.push(JSON.parse(line)); } catch (_) { /* tolerated like every reader */ }
    }
    return out;
  }

  // Resolves to the first logged event matching `pred`.
  async waitForEvent(pred, boundMs, what = 'event') {
    const deadline = Date.now() + boundMs;
    for (;;) {
      const hit = this.events().find(pred);
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`no ${what} within ${boundMs} ms`);
      await sleep(EVENT_STEP_MS);
    }
  }

  // A headless Chromium on `url`, recording every request the page makes:
  // { at, route, params, path } in the order they were sent.
  // `prepare(page)` runs before the page is loaded (request routes, for one).
  async openPage(url, { autoplay = true, viewport, prepare, extraArgs } = {}) {
    const browser = await launchBrowser({ autoplay, viewport, extraArgs });
    this.browsers.push(browser);
    const sent = [];
    browser.page.on('request', (req) => {
      if (req.url().startsWith('http://127.0.0.1')) sent.push({ at: Date.now(), ...parseRequest(req.url()) });
    });
    browser.page.setDefaultTimeout(PLAYER_START_BOUND_MS);
    if (prepare) await prepare(browser.page);
    await browser.page.goto(url);
    return { browser, page: browser.page, sent };
  }

  async stopDrainer() {
    this.noteDrainer();
    for (const pid of this.drainerPids) {
      // Only while that pid is still a drainer: a reused pid is left alone.
      if (!commandLine(pid).includes('__drain')) continue;
      try { process.kill(pid, 'SIGTERM'); } catch (_) { continue; }
      const deadline = Date.now() + DRAINER_STOP_GRACE_MS;
      while (alive(pid) && commandLine(pid).includes('__drain') && Date.now() < deadline) await sleep(50);
      if (alive(pid) && commandLine(pid).includes('__drain')) {
        try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
      }
    }
    this.drainerPids.clear();
  }

  async stop() {
    for (const b of this.browsers) await b.close();
    this.browsers = [];
    for (const child of this.children) {
      try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* gone */ }
    }
    await this.stopDrainer();
    if (this.standin) await this.standin.stop();
    if (this.dirs) this.dirs.cleanup();
  }
}

// Reads the page without touching it: Playwright's own evaluate runs as a user
// gesture, which would unlock autoplay and spoil the refused case.
async function quietEval(page, expression) {
  if (!page.__cdp) page.__cdp = await page.context().newCDPSession(page);
  const r = await page.__cdp.send('Runtime.evaluate', { expression, returnByValue: true, userGesture: false });
  if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.text}`);
  return r.result.value;
}

async function quietWaitFor(page, expression, boundMs) {
  const deadline = Date.now() + boundMs;
  for (;;) {
    if (await quietEval(page, expression)) return;
    if (Date.now() > deadline) throw new Error(`not within ${boundMs} ms: ${expression}`);
    await sleep(EVENT_STEP_MS);
  }
}

// The ev beacons a page sent, as { at, id, n, params }.
function evBeacons(sent) {
  return sent.filter((s) => s.route === 'ev').map((s) => ({ at: s.at, id: Number(s.params.id), n: s.params.n, params: s.params }));
}

// What must hold of one clip's media events, whatever a browser repeats under
// load (it fires "playing" again after every buffer wait): the clip played
// before it ended, it ended exactly once, and nothing of it came after the end.
// `minPlays` asks for that many "playing" marks at least (a replay adds one).
function assertPlayedThenEnded(names, { minPlays = 1, what = 'clip' } = {}) {
  const marks = names.filter((n) => n === 'playing' || n === 'ended');
  const plays = marks.filter((n) => n === 'playing').length;
  if (plays < minPlays) throw new Error(`${what}: ${plays} playing marks, want at least ${minPlays}: ${names}`);
  if (marks.filter((n) => n === 'ended').length !== 1) throw new Error(`${what}: not one ended mark: ${names}`);
  if (marks[marks.length - 1] !== 'ended') throw new Error(`${what}: playing after ended: ${names}`);
  if (names[names.length - 1] !== 'ended') throw new Error(`${what}: events after ended: ${names}`);
}

// Resolves to the first ev beacon matching `pred`: a page shows a change
// before the beacon that reports it has gone out.
async function waitForBeacon(sent, pred, boundMs, what = 'beacon') {
  const deadline = Date.now() + boundMs;
  for (;;) {
    const hit = evBeacons(sent).find(pred);
    if (hit) return hit;
    if (Date.now() > deadline) throw new Error(`no ${what} beacon within ${boundMs} ms`);
    await sleep(EVENT_STEP_MS);
  }
}

// After an attack while `say … --play --confirm` of `clip` waited: the drainer
// saw no page for `quietMs` (no poll, no position, no command, no timeline),
// the clip was never judged, the waiting command claimed nothing, and once
// taken back `check` says it did not play (status 5).
async function assertNothingCounted(rig, port, say, clip, quietMs) {
  const assert = require('node:assert/strict');
  const state = await rig.playerState(port);
  assert.ok(state.poll_age_ms >= quietMs, JSON.stringify(state));
  assert.equal(state.reached_ms, 0);
  assert.equal(state.done, false);
  assert.equal(state.timeline, '');
  const poll = await (await fetch(`http://127.0.0.1:${port}/poll?key=${rig.playerKey()}`)).json();
  assert.equal(poll.seq, 0, 'no command reached the player');
  assert.ok(!rig.events().some((e) => e.kind === 'clip_end' && e.clip === clip), 'no verdict for a clip nobody heard');
  process.kill(say.pid, 'SIGTERM');
  const said = await say;
  assert.doesNotMatch(said.stdout, /CONFIRMED/);
  assert.equal((await rig.run(['cancel', clip])).status, 0);
  const checked = await rig.run(['check', clip]);
  assert.equal(checked.status, 5, checked.stdout + checked.stderr);
}

module.exports = { assertNothingCounted, PlayerRig, assertPlayedThenEnded, evBeacons, parseRequest, quietEval, quietWaitFor, sleep, waitForBeacon, commandLine };
