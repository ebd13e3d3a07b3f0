'use strict';
// The player page in a second engine, Debian's Firefox ESR (headless, autoplay
// allowed by its profile): with a sound server to play into, a clip is
// confirmed; with none reachable, the page reports the media error it gets and
// the clip ends with an honest "error" verdict rather than a claim it played.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PlayerRig } = require('./lib/player_rig');
const { firefoxMissing, startNullSink, launchFirefox } = require('./lib/firefox');

const SAY_BOUND_MS = 90000;
// About 3.9 s of speech.
const TEXT = 'Hello from the second browser engine, playing this clip.';

// PATH without the workspace and desktop tools: the drainer's surface offer
// fails quietly, and the Firefox this test starts is the only page.
function surfaceFreePath() {
  return (process.env.PATH || '').split(':').filter((dir) => dir &&
    !['plim-cli', 'plim-desktop'].some((tool) => fs.existsSync(path.join(dir, tool)))).join(':');
}

// `say … --play --confirm` with a Firefox page on the player that finds its
// sound server at `pulseServer`; resolves to what say and check answered and
// what was logged. Everything started here is ended here.
async function sayThroughFirefox(pulseServer, clip) {
  const rig = await PlayerRig.start();
  let firefox;
  try {
    const env = { PATH: surfaceFreePath() };
    const say = rig.spawn(['say', TEXT, '--out', rig.file(clip), '--play', '--confirm'],
      { env, timeoutMs: SAY_BOUND_MS });
    const port = await rig.playerPort();
    firefox = launchFirefox(rig.playerUrl(port), { pulseServer });
    const said = await say;
    const check = await rig.run(['check', clip, '--json'], { env });
    return { said, check, events: rig.events(), firefoxOutput: firefox.output() };
  } finally {
    if (firefox) await firefox.stop();
    await rig.stop();
  }
}

describe('the player page in Firefox ESR', { skip: firefoxMissing() || false }, () => {
  it('plays a clip into a null sink and the clip is confirmed', async () => {
    const sink = await startNullSink();
    let r;
    try {
      r = await sayThroughFirefox(sink.server, 'fx.mp3');
    } finally {
      await sink.stop();
    }
    const why = `${r.said.stdout}${r.said.stderr}\n--- firefox:\n${r.firefoxOutput}`;
    assert.equal(r.said.status, 0, why);
    // Reached and length as the page measured them; an MP3's length is an estimate at first, so the
    // two may differ in the last digits.
    const confirmed = /✓ CONFIRMED: "fx\.mp3" played fully to the human \(([\d.]+)\/([\d.]+)s\)/.exec(r.said.stdout);
    assert.ok(confirmed, why);
    assert.ok(Number(confirmed[1]) >= Number(confirmed[2]) - 0.75, why);

    const start = r.events.findIndex((e) => e.kind === 'clip_start');
    assert.ok(start >= 0, 'the clip was started');
    assert.ok(r.events.slice(0, start).some((e) => e.kind === 'open_surface_failed'),
      'no surface tool opened a page of its own');
    const end = r.events.find((e) => e.kind === 'clip_end' && e.clip === 'fx.mp3');
    assert.equal(end.verdict, 'ok');
    assert.equal(end.err, 0);
    assert.ok(end.dur_s > 3 && end.reached_s >= end.dur_s - 0.75, JSON.stringify(end));

    assert.equal(r.check.status, 0, r.check.stdout);
    const check = JSON.parse(r.check.stdout);
    assert.deepEqual([check.state, check.verdict], ['played', 'ok']);
  });

  it('reports a media error, not playback, when no sound server is reachable', async () => {
    // A socket path nobody listens on.
    const nowhere = `unix:${path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'plim-nosink-')), 'native')}`;
    let r;
    try {
      r = await sayThroughFirefox(nowhere, 'mute.mp3');
    } finally {
      fs.rmSync(path.dirname(nowhere.slice('unix:'.length)), { recursive: true, force: true });
    }
    const why = `${r.said.stdout}${r.said.stderr}\n--- firefox:\n${r.firefoxOutput}`;
    assert.equal(r.said.status, 5, why);
    assert.match(r.said.stderr, /✗ NOT CONFIRMED: "mute\.mp3" did NOT fully play \(verdict=error, /, why);
    assert.doesNotMatch(r.said.stdout, /CONFIRMED/, why);

    const end = r.events.find((e) => e.kind === 'clip_end' && e.clip === 'mute.mp3');
    assert.equal(end.verdict, 'error');
    assert.notEqual(end.err, 0);
    assert.ok(!r.events.some((e) => e.kind === 'clip_retry'), 'an error is final, not retried');

    assert.equal(r.check.status, 5, r.check.stdout);
    const check = JSON.parse(r.check.stdout);
    assert.deepEqual([check.state, check.verdict], ['failed', 'error']);
  });
});
