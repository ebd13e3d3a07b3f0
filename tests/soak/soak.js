'use strict';
// The soak: four agents speaking through the shared player for SOAK_MINUTES
// (default 10) while a real listener's browser reloads, closes, doubles and
// loses its tab, the speech service fails and stalls, drainers are killed and
// the state directory's disk fills up. At the end it checks, from the event
// log, the pages' own record and the agents' exit statuses, that no clip was
// lost, doubled, played over another or claimed as heard when it was not;
// prints a table and writes it to SOAK_REPORT (build/soak-report.md). A seed
// (SOAK_SEED, printed) replays every actor's sequence of choices. The agents
// also queue urgent, low-priority, topical and expiring clips, hold the player
// for a while and skip what plays; a clip taken out never plays, and nothing
// but urgent clips starts while the player is held.
//
//   PLIM_TTS_BIN=… PLIM_SPEECH_STANDIN_BIN=… node tests/soak/soak.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Stream, newSeed } = require('./lib/random');
const { Agent } = require('./lib/agents');
const { Listener } = require('./lib/listener');
const faultsLib = require('./lib/faults');
const inv = require('./lib/invariants');
const { startSpeechStandin, binary } = require('../browser/lib/processes');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const AGENTS = 4;
const DISK_MB = 48;
const RSS_STEP_MS = 3000;
const DRAIN_BOUND_MS = 10 * 60 * 1000;
const IDLE_CLOSE_BOUND_MS = 200 * 1000;
// A run this long waits for the drainer's own idle close; a shorter one (the
// smoke in `make test`) ends the drainer with SIGTERM once the queue is empty.
const NATURAL_END_MINUTES = 5;

class FaultCounter {
  constructor() { this.counts = new Map(); this.calm = false; }
  count(kind) { this.counts.set(kind, (this.counts.get(kind) || 0) + 1); }
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (_) {
    return 0;
  }
}

// Processes whose environment names the run's HOME: what the run started and left.
function processesOf(home) {
  const left = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) left.push(Number(entry));
    } catch (_) { /* gone, or not ours to read */ }
  }
  return left;
}

function listDir(dir) {
  try { return fs.readdirSync(dir); } catch (_) { return []; }
}

function readEvents(stateDir) {
  let text = '';
  try { text = fs.readFileSync(path.join(stateDir, 'events.jsonl'), 'utf8'); } catch (_) { /* none */ }
  const events = [];
  for (const line of text.split('\n')) {
    if (!line) continue;
    try { events.push(JSON.parse(line)); } catch (_) { /* counted by unreadableLines */ }
  }
  return { text, events };
}

async function waitFor(pred, boundMs, stepMs = 500) {
  const deadline = Date.now() + boundMs;
  while (Date.now() < deadline) {
    if (await pred()) return true;
    await sleep(stepMs);
  }
  return false;
}

function table(rows) {
  const out = ['| what | figure |', '|---|---|'];
  for (const [k, v] of rows) out.push(`| ${k} | ${v} |`);
  return out.join('\n');
}

async function main() {
  const minutes = Number(process.env.SOAK_MINUTES || 10);
  if (!(minutes > 0)) throw new Error(`SOAK_MINUTES must be a positive number, not "${process.env.SOAK_MINUTES}"`);
  const seed = process.env.SOAK_SEED ? Number(process.env.SOAK_SEED) >>> 0 : newSeed();
  const reportPath = process.env.SOAK_REPORT || path.resolve(__dirname, '../../build/soak-report.md');
  console.log(`soak: seed ${seed} (SOAK_SEED=${seed} replays it), ${minutes} minute(s), ${AGENTS} agents`);

  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'plim-soak-'));
  const home = path.join(root, 'home');
  const cwd = path.join(root, 'work');
  fs.mkdirSync(home);
  fs.mkdirSync(cwd);
  const diskDir = path.join(home, '.plim');
  const smallDisk = faultsLib.mountSmallDisk(diskDir, DISK_MB);
  const stateDir = path.join(diskDir, 'tts');
  const faults = new FaultCounter();
  const standin = await startSpeechStandin();
  const service = await faultsLib.startFlakyService(standin.url, new Stream(seed, 'service'), faults);

  const run = {
    binary: binary('PLIM_TTS_BIN'),
    cwd,
    stateDir,
    surfaceLog: path.join(root, 'surface.jsonl'),
    children: new Set(),
    results: [],
    startAt: Date.now(),
    stopAt: Date.now() + minutes * 60000,
  };
  run.env = {
    PATH: `${path.join(__dirname, 'surface')}:${process.env.PATH}`,
    HOME: home,
    LANG: 'C.UTF-8',
    PLIM_TTS_API: service.url,
    PLIM_TTS_SURFACE: 'kite',
    SOAK_SURFACE_LOG: run.surfaceLog,
  };

  const listener = new Listener(run, new Stream(seed, 'listener'), faults);
  await listener.start();

  // Resident memory of every drainer that holds the lock, sampled.
  const rss = new Map();
  const sampler = setInterval(() => {
    const pid = faultsLib.drainerPid(stateDir);
    const kib = pid ? rssKiB(pid) : 0;
    if (!kib) return;
    if (!rss.has(pid)) rss.set(pid, []);
    rss.get(pid).push({ at: Date.now(), kib });
  }, RSS_STEP_MS);

  const agents = Array.from({ length: AGENTS }, (_, i) => new Agent(run, i, new Stream(seed, `agent${i + 1}`)));
  const actors = [
    ...agents.map((a) => a.loop()),
    listener.loop(),
    faultsLib.killDrainers(run, new Stream(seed, 'killer'), faults),
  ];
  if (smallDisk) actors.push(faultsLib.fillDisk(run, new Stream(seed, 'disk'), faults, diskDir));
  await Promise.all(actors);
  faults.calm = true;
  const loadEnded = Date.now();

  // The queue plays out with the listener still there, then the drainer ends.
  const queueDir = path.join(stateDir, 'queue');
  const drained = await waitFor(() => listDir(queueDir).length === 0, DRAIN_BOUND_MS);
  let ended;
  if (minutes >= NATURAL_END_MINUTES) {
    ended = await waitFor(() => !faultsLib.drainerPid(stateDir), IDLE_CLOSE_BOUND_MS);
  } else {
    const pid = faultsLib.drainerPid(stateDir);
    if (pid) process.kill(pid, 'SIGTERM');
    ended = await waitFor(() => !faultsLib.drainerPid(stateDir), 30000);
  }
  clearInterval(sampler);
  await listener.stop();
  const endAt = Date.now();
  await sleep(1000);
  const left = processesOf(home);
  for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ } }
  await service.close();
  await standin.stop();

  // What it all came to.
  const { text, events } = readEvents(stateDir);
  const badLines = inv.unreadableLines(text);
  const clips = inv.outcomes(events);
  const handed = [...clips.values()].filter((c) => c.handed > 0);
  const byOutcome = new Map();
  for (const c of handed) {
    const o = c.finals.length ? c.finals[c.finals.length - 1].outcome : 'none';
    byOutcome.set(o, (byOutcome.get(o) || 0) + 1);
  }
  const intervals = inv.playingIntervals(listener.record, listener.leaves, endAt);
  const leftovers = [...listDir(queueDir).map((f) => `queue/${f}`), ...listDir(path.join(stateDir, 'clips')).map((f) => `clips/${f}`)];
  const samples = [...rss.values()].flat();
  const peak = samples.reduce((m, s) => Math.max(m, s.kib), 0);
  const lastDrainer = [...rss.values()].pop() || [];
  const last = lastDrainer.length ? lastDrainer[lastDrainer.length - 1].kib : 0;
  const firstMinute = lastDrainer.filter((s) => s.at - lastDrainer[0].at <= 60000).reduce((m, s) => Math.max(m, s.kib), 0);

  const checks = [
    ['1. one final outcome per clip handed over', inv.checkOutcomes(clips)],
    ['2. no two clips (or pages) playing at once', inv.checkOverlaps(intervals)],
    ['3. exit statuses agree with the outcomes', inv.checkClaims(run.results, clips)],
    ['4. nothing left after the end', [
      ...(drained ? [] : [{ clip: '-', why: 'the queue did not drain' }]),
      ...(ended ? [] : [{ clip: '-', why: 'the drainer did not end' }]),
      ...leftovers.map((f) => ({ clip: f, why: 'left in the state directory' })),
      ...badLines.map((b) => ({ clip: '-', why: `events.jsonl line ${b.line} does not parse: ${b.text.slice(0, 200)}` })),
      ...left.map((pid) => ({ clip: '-', why: `process ${pid} of the run was still running` })),
    ]],
    ['5. drainer memory flat', last > firstMinute * 1.25 + 4096
      ? [{ clip: '-', why: `last drainer grew from ${firstMinute} KiB in its first minute to ${last} KiB` }] : []],
    ['6. a clip taken out never plays', inv.checkTakenOut(clips)],
    ['7. only urgent clips start while held', inv.checkHolds(clips, inv.holdIntervals(events, endAt))],
  ];

  const minutesRun = (loadEnded - run.startAt) / 60000;
  const commandsBy = new Map();
  for (const r of run.results) commandsBy.set(r.action, (commandsBy.get(r.action) || 0) + 1);
  const rows = [
    ['seed', seed],
    ['minutes of load', minutesRun.toFixed(1)],
    ['agent commands', `${run.results.length} (${[...commandsBy].map(([k, v]) => `${k} ${v}`).join(', ')})`],
    ['clips handed over', handed.length],
    ['outcomes', [...byOutcome].sort().map(([k, v]) => `${k} ${v}`).join(', ') || '-'],
    ['clips played per minute', (byOutcome.get('ok') || 0) / Math.max(minutesRun, 0.01) > 0
      ? ((byOutcome.get('ok') || 0) / minutesRun).toFixed(2) : '0'],
    ['faults injected', [...faults.counts].sort().map(([k, v]) => `${k} ${v}`).join(', ') || '-'],
    ['small disk', smallDisk ? `${DISK_MB} MiB tmpfs` : 'not mounted (needs root): no disk-full faults'],
    ['surface offers answered', listener.offers],
    ['playing intervals in the pages\' record', intervals.length],
    ['drainers seen', rss.size],
    ['drainer RSS peak / last', `${(peak / 1024).toFixed(1)} MiB / ${(last / 1024).toFixed(1)} MiB`],
    ...checks.map(([name, f]) => [name, f.length ? `FAILED (${f.length})` : 'holds']),
  ];
  const report = `# Soak report\n\n${table(rows)}\n`;
  console.log(`\n${report}`);
  fs.mkdirSync(path.dirname(reportPath), { recursive: true });
  fs.writeFileSync(reportPath, report);
  fs.writeFileSync(reportPath.replace(/\.md$/, '') + '-actions.txt',
    agents.map((a) => `${a.name}: ${a.actions.join(' ')}`).join('\n') + '\n');

  let failed = 0;
  for (const [name, f] of checks) {
    for (const x of f) {
      failed += 1;
      console.log(`FAILED ${name}: ${x.clip}: ${x.why}`);
      if (x.clip && clips.has(x.clip)) {
        for (const e of events.filter((ev) => inv.clipOf(ev) === x.clip)) console.log(`    ${JSON.stringify(e)}`);
      }
    }
  }
  if (failed) console.log(`soak: ${failed} failure(s); replay with SOAK_SEED=${seed}`);
  const keep = failed && process.env.SOAK_KEEP;
  // The state directory lives on the tmpfs: a run kept for a look keeps a copy of it.
  if (keep) fs.cpSync(stateDir, path.join(root, 'state'), { recursive: true });
  if (smallDisk) faultsLib.unmountSmallDisk(diskDir);
  if (keep) console.log(`soak: kept ${root} (the state directory as ${path.join(root, 'state')})`);
  else fs.rmSync(root, { recursive: true, force: true });
  return failed ? 1 : 0;
}

main().then((code) => { process.exitCode = code; }, (e) => {
  console.error(`soak: ${e.stack || e}`);
  process.exitCode = 2;
});
