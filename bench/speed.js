'use strict';
// How long a listener waits, against the speech stand-in answering like a
// remote service (LATENCY_MS per request + PER_100_MS per 100 characters), with
// the player page already open in the suite's headless Chromium. ROUNDS rounds
// of each; every figure is the median. Prints one JSON line:
//   {"synth":{"parallel_s":…,"serial_s":…},"confirm":{"overhead_s":…,"total_s":…,"synth_s":…,"clip_s":…,
//    "exit_after_ended_ms":…},"first_sound":{"s":…}}
// Run with the suite's environment (PLIM_TTS_BIN, PLIM_SPEECH_STANDIN_BIN) from
// tests/browser, where playwright-core is installed.
const path = require('node:path');
const fs = require('node:fs');
const { PlayerRig, sleep } = require(path.join(process.cwd(), 'lib', 'player_rig'));
const { startProcess, makeHome, binary } = require(path.join(process.cwd(), 'lib', 'processes'));

const ROUNDS = Number(process.env.SPEED_ROUNDS || 3);
const LATENCY_MS = 800;
const PER_100_MS = 100;
const JITTER_MS = 50;
const BOUND_MS = 120000;

// About 3,000 characters of ordinary sentences: ten chunks.
const SENTENCES = [
  'The nightly build finished a little after three in the morning.',
  'Every unit test passed, and the integration suite ran without a single retry.',
  'Two of the browser tests took longer than usual, which is worth a look later today.',
  'The package was signed, uploaded and checked against the mirror.',
  'Nothing in the logs suggests a problem with the speech service or the player.',
];
const LONG_TEXT = (() => {
  let text = '';
  for (let i = 0; text.length < 3000; i++) text += (text ? ' ' : '') + SENTENCES[i % SENTENCES.length];
  return text.slice(0, text.lastIndexOf('.', 3000) + 1);
})();
// About three seconds of speech.
const SHORT_TEXT = 'The build finished and all the tests passed this morning.';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The page's own media marks, by wall clock, kept in the page.
function markMedia() {
  window.__marks = [];
  document.addEventListener('DOMContentLoaded', () => {
    const audio = document.getElementById('audio');
    for (const n of ['playing', 'ended']) audio.addEventListener(n, () => window.__marks.push({ n, at: Date.now() }));
  });
}

async function withSlowService(fn) {
  const rig = new PlayerRig();
  rig.standin = await startProcess(binary('PLIM_SPEECH_STANDIN_BIN'),
    ['--latency-ms', String(LATENCY_MS), '--per-100-chars-ms', String(PER_100_MS), '--jitter-ms', String(JITTER_MS)], {
      env: { PATH: process.env.PATH },
      ready: /listening on (http:\/\/127\.0\.0\.1:\d+)/,
    });
  rig.standin.url = rig.standin.match[1];
  rig.dirs = makeHome();
  try {
    return await fn(rig);
  } finally {
    await rig.stop();
  }
}

// Synthesis alone, one chunk at a time against four in flight, in alternating rounds.
async function synthRounds(rig) {
  const time = async (inFlight) => {
    const started = Date.now();
    const r = await rig.run(['say', LONG_TEXT, '--out', rig.file('long.mp3')],
      { env: { PLIM_TTS_SYNTH_PARALLEL: String(inFlight), PLIM_TTS_NO_HINTS: '1' }, timeoutMs: BOUND_MS });
    if (r.status !== 0) throw new Error(`say failed: ${r.stderr}`);
    return (r.endedAt - started) / 1000;
  };
  await time(4);  // the stand-in's cache: both sides then time the latency, not espeak-ng
  const serial = [];
  const parallel = [];
  for (let i = 0; i < ROUNDS; i++) {
    if (i % 2) { serial.push(await time(1)); parallel.push(await time(4)); } else { parallel.push(await time(4)); serial.push(await time(1)); }
  }
  return { parallel_s: median(parallel), serial_s: median(serial), parallel_all: parallel, serial_all: serial };
}

// One round with a page already open on a live player: `say --play --confirm`
// of a short clip (its overhead, and its exit after the page's end), then the
// first sound of the long text with `say --play`.
async function playRound(rig, round) {
  // A player and an open page to start from, settled after a first clip.
  const warm = rig.spawn(['say', 'Ready.', '--out', rig.file(`warm${round}.mp3`), '--play', '--confirm'],
    { env: { PLIM_TTS_NO_HINTS: '1' }, timeoutMs: BOUND_MS });
  const port = await rig.playerPort();
  const { page } = await rig.openPage(rig.playerUrl(port), { prepare: (p) => p.addInitScript(markMedia) });
  const warmed = await warm;
  if (warmed.status !== 0) throw new Error(`warm-up clip not confirmed: ${warmed.stdout}${warmed.stderr}`);
  await sleep(2500);  // the page has kept polling since: as steady as a listener's tab

  // The short clip.
  await page.evaluate(() => { window.__marks = []; });
  const clip = `short${round}.mp3`;
  const started = Date.now();
  const said = await rig.run(['say', SHORT_TEXT, '--out', rig.file(clip), '--play', '--confirm'],
    { env: { PLIM_TTS_NO_HINTS: '1' }, timeoutMs: BOUND_MS });
  if (said.status !== 0) throw new Error(`short clip not confirmed: ${said.stdout}${said.stderr}`);
  const events = rig.events();
  const synthOk = events.filter((e) => e.kind === 'synth_ok' && e.ts_ms >= started).shift();
  const end = events.find((e) => e.kind === 'clip_end' && e.clip === clip);
  const marks = await page.evaluate(() => window.__marks);
  const ended = marks.find((m) => m.n === 'ended');
  const total = (said.endedAt - started) / 1000;
  const synth = (synthOk.ts_ms - started) / 1000;
  const confirm = { total_s: total, synth_s: synth, clip_s: end.dur_s, overhead_s: total - synth - end.dur_s,
    exit_after_ended_ms: said.endedAt - ended.at };

  // The long text: from the command's start to the page's first "playing".
  await sleep(1500);
  await page.evaluate(() => { window.__marks = []; });
  const longStarted = Date.now();
  const queued = rig.spawn(['say', LONG_TEXT, '--out', rig.file(`long${round}.mp3`), '--play'],
    { env: { PLIM_TTS_NO_HINTS: '1' }, timeoutMs: BOUND_MS });
  await page.waitForFunction(() => window.__marks.some((m) => m.n === 'playing'), null, { timeout: BOUND_MS });
  const playing = (await page.evaluate(() => window.__marks)).find((m) => m.n === 'playing');
  await queued;
  // Nobody waits for the rest of a three-minute clip: the next round starts afresh.
  for (const b of rig.browsers) await b.close();
  rig.browsers = [];
  await rig.stopDrainer();
  fs.rmSync(path.join(rig.stateDir, 'queue'), { recursive: true, force: true });
  fs.rmSync(path.join(rig.stateDir, 'player.json'), { force: true });
  return { confirm, first_sound_s: (playing.at - longStarted) / 1000 };
}

(async () => {
  const out = await withSlowService(async (rig) => {
    const synth = await synthRounds(rig);
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) rounds.push(await playRound(rig, i));
    const pick = (f) => median(rounds.map(f));
    return {
      synth,
      confirm: {
        overhead_s: pick((r) => r.confirm.overhead_s),
        total_s: pick((r) => r.confirm.total_s),
        synth_s: pick((r) => r.confirm.synth_s),
        clip_s: pick((r) => r.confirm.clip_s),
        exit_after_ended_ms: pick((r) => r.confirm.exit_after_ended_ms),
        all: rounds.map((r) => r.confirm),
      },
      first_sound: { s: pick((r) => r.first_sound_s), all: rounds.map((r) => r.first_sound_s) },
      chars: LONG_TEXT.length,
    };
  });
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
