'use strict';
// The player page as a listener meets it: a page that comes up a little after
// the drainer, a reload in the middle of a clip, two open pages, a tab opened
// after the clip is over.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, evBeacons, sleep } = require('./lib/player_rig');

const CONFIRM_BOUND_MS = 90000;
// Long enough to reload well inside it: about 14 s of speech.
const LONG_TEXT = 'This is a long message for the listener. It keeps talking for a while, sentence after sentence, ' +
  'so that there is time to reload the page in the middle of it and to hear the rest from where it was. ' +
  'A listener who reloads must not lose the rest of the message.';
const RELOAD_AT_S = 6;

describe('the player page as a listener meets it', () => {
  let rig, port;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('offers the surface once when the page comes up a little after the drainer', async () => {
    const say = rig.spawn(['say', 'Hello there.', '--out', rig.file('first.mp3'), '--play', '--confirm']);
    port = await rig.playerPort();
    await sleep(3000);   // the listener's window takes a moment to show the page
    const { browser } = await rig.openPage(rig.playerUrl(port));
    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    const events = rig.events();
    const start = events.findIndex((e) => e.kind === 'clip_start');
    // No workspace tools here: every offer of the surface is logged as failed.
    const offers = events.slice(0, start).filter((e) => e.kind === 'open_surface_failed');
    assert.equal(offers.length, 1, JSON.stringify(events.slice(0, start).map((e) => e.kind)));
    await browser.close();
  });

  it('resumes a reloaded page where the clip was, and the clip is confirmed', async () => {
    const say = rig.spawn(['say', LONG_TEXT, '--out', rig.file('long.mp3'), '--play', '--confirm'],
      { timeoutMs: CONFIRM_BOUND_MS });
    const { browser, page, sent } = await rig.openPage(rig.playerUrl(port));
    const started = await rig.waitForEvent((e) => e.kind === 'clip_start' && e.clip === 'long.mp3', 30000, 'clip_start');
    await page.waitForFunction((s) => document.getElementById('audio').currentTime >= s, RELOAD_AT_S, { timeout: 30000 });
    const reached = (await rig.playerState(port)).reached_ms / 1000;
    const before = sent.length;
    await page.reload();

    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    assert.match(said.stdout, /CONFIRMED: "long\.mp3" played fully/);
    const after = sent.slice(before).filter((s) => Number(s.params.id) === started.id);
    const positions = after.filter((s) => (s.route === 'poll' || s.route === 'progress') && Number(s.params.t) > 0)
      .map((s) => Number(s.params.t));
    assert.ok(positions.length > 0, 'the reloaded page reported positions');
    assert.ok(positions[0] >= reached - 1.5, `first position after the reload ${positions[0]} s, reached ${reached} s`);
    assert.ok(evBeacons(after).some((e) => e.n === 'resume'), 'the reloaded page says where it resumed');
    await browser.close();
  });

  it('resumes a reloaded page where the listener was, not where the clip got to, and keeps their pause', async () => {
    const say = rig.spawn(['say', LONG_TEXT, '--out', rig.file('back.mp3'), '--play', '--confirm'],
      { timeoutMs: CONFIRM_BOUND_MS });
    const { browser, page } = await rig.openPage(rig.playerUrl(port));
    const now = () => page.evaluate(() => document.getElementById('audio').currentTime);
    await page.waitForFunction(() => document.getElementById('audio').currentTime >= 6, null, { timeout: 30000 });
    // The listener goes back to the start, listens a little, and pauses there.
    await page.evaluate(() => { document.getElementById('audio').currentTime = 1; });
    await page.waitForFunction(() => document.getElementById('audio').currentTime >= 2, null, { timeout: 10000 });
    assert.equal((await rig.run(['control', 'pause'])).status, 0);
    await page.waitForFunction(() => document.getElementById('audio').paused, null, { timeout: 10000 });
    const left = await now();
    await sleep(2000);   // a few polls: the player knows the pause and the position
    const state = await rig.playerState(port);
    assert.ok(state.reached_ms >= 5000 && state.paused === true, JSON.stringify(state));

    await page.reload();
    await page.waitForFunction(() => document.getElementById('status').textContent === 'paused' &&
      document.getElementById('audio').currentTime > 0, null, { timeout: 15000 });
    const resumed = await now();
    assert.ok(resumed > left - 1.5 && resumed <= left + 0.1, `resumed at ${resumed} s, left at ${left} s, reached ${state.reached_ms} ms`);
    await sleep(1500);
    assert.equal(await page.evaluate(() => document.getElementById('audio').paused), true, 'still paused');

    assert.equal((await rig.run(['control', 'play'])).status, 0);
    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    assert.match(said.stdout, /CONFIRMED: "back\.mp3" played fully/);
    await browser.close();
  });

  it('plays a clip in one open page only, and another takes it over when that page goes away', async () => {
    const a = await rig.openPage(rig.playerUrl(port));
    const b = await rig.openPage(rig.playerUrl(port));
    for (const p of [a.page, b.page]) await p.waitForFunction(() => lastPing > 0); // eslint-disable-line no-undef
    const say = rig.spawn(['say', LONG_TEXT, '--out', rig.file('two.mp3'), '--play', '--confirm'],
      { timeoutMs: CONFIRM_BOUND_MS });
    const started = await rig.waitForEvent((e) => e.kind === 'clip_start' && e.clip === 'two.mp3', 30000, 'clip_start');
    const position = (p) => p.evaluate(() => document.getElementById('audio').currentTime);
    await Promise.race([a, b].map((p) => p.page.waitForFunction(() => document.getElementById('audio').currentTime >= 3,
      null, { timeout: 30000 })));
    const [playing, onlooker] = (await position(a.page)) >= 3 ? [a, b] : [b, a];

    await sleep(1500);   // two more polls of the onlooker while the clip plays
    assert.equal(await position(onlooker.page), 0, 'the second page plays nothing');
    assert.deepEqual(onlooker.sent.filter((s) => s.route === 'audio'), [], 'the second page fetches no audio');
    assert.equal(await onlooker.page.textContent('#status'), 'playing elsewhere');
    assert.equal(await onlooker.page.textContent('#title'), 'two.mp3');

    const reached = (await rig.playerState(port)).reached_ms / 1000;
    await playing.browser.close();
    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    assert.match(said.stdout, /CONFIRMED: "two\.mp3" played fully/);
    const taken = onlooker.sent.filter((s) => Number(s.params.id) === started.id &&
      (s.route === 'poll' || s.route === 'progress') && Number(s.params.t) > 0).map((s) => Number(s.params.t));
    assert.ok(taken.length > 0, 'the second page took the clip over');
    assert.ok(taken[0] >= reached - 1.5, `taken over at ${taken[0]} s, reached ${reached} s`);
    await onlooker.browser.close();
  });

  it('shows a tab opened after the clip is over as idle and plays nothing', async () => {
    const lastId = rig.events().filter((e) => e.kind === 'clip_start').pop().id;
    const { browser, page, sent } = await rig.openPage(rig.playerUrl(port));
    await page.waitForFunction(() => typeof lastPing === 'number' && lastPing > 0); // eslint-disable-line no-undef
    await sleep(2000);   // a few polls
    assert.ok(sent.filter((s) => s.route === 'poll').length >= 2);
    assert.deepEqual(sent.filter((s) => s.route === 'audio'), [], 'the finished clip is not downloaded again');
    assert.ok(!evBeacons(sent).some((e) => e.n === 'playing'));
    assert.equal(await page.evaluate(() => document.getElementById('audio').paused), true);
    assert.equal(await page.textContent('#status'), 'idle');
    assert.ok(!rig.events().some((e) => e.kind === 'clip_start' && e.id > lastId), 'nothing new was started');
    await browser.close();
  });

  it('a drainer killed mid-clip: the one that takes the queue up resumes the clip near where the listener was', async () => {
    const say = rig.spawn(['say', LONG_TEXT, '--out', rig.file('killed.mp3'), '--play', '--confirm'],
      { timeoutMs: CONFIRM_BOUND_MS });
    const first = await rig.openPage(rig.playerUrl(port));
    await rig.waitForEvent((e) => e.kind === 'clip_start' && e.clip === 'killed.mp3', 30000, 'clip_start');
    await first.page.waitForFunction((s) => document.getElementById('audio').currentTime >= s, RELOAD_AT_S,
      { timeout: 30000 });
    const killed = rig.lockPid();
    const killedKey = rig.playerKey();
    const left = await first.page.evaluate(() => document.getElementById('audio').currentTime);
    process.kill(killed, 'SIGKILL');
    await first.browser.close();

    // The waiting `say` starts a drainer again; the listener opens its page once
    // the new player answers (player.json may still name the killed one's port).
    let nextPort = 0;
    const deadline = Date.now() + 30000;
    while (!nextPort && Date.now() < deadline) {
      const key = rig.playerKey();
      if (key && key !== killedKey) {
        try {
          const p = await rig.playerPort(1000);
          await rig.playerState(p);
          nextPort = p;
        } catch (_) { /* not up yet */ }
      }
      if (!nextPort) await sleep(200);
    }
    rig.noteDrainer();
    assert.ok(nextPort > 0, 'a new drainer answers');
    assert.notEqual(rig.lockPid(), killed, 'a new drainer holds the queue');
    const next = await rig.openPage(rig.playerUrl(nextPort));
    const resumed = await rig.waitForEvent((e) => e.kind === 'clip_start' && e.clip === 'killed.mp3' && e.resume_ms > 0,
      30000, 'clip_start with resume_ms');
    const at = resumed.resume_ms / 1000;
    assert.ok(at > left - 3 && at <= left + 0.5, `resumed at ${at} s, the listener was at ${left} s`);
    const positions = () => next.sent.filter((s) => Number(s.params.id) === resumed.id &&
      (s.route === 'poll' || s.route === 'progress') && Number(s.params.t) > 0).map((s) => Number(s.params.t));
    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    assert.match(said.stdout, /CONFIRMED: "killed\.mp3" played fully/);
    assert.ok(positions().length > 0 && positions()[0] >= at - 1.5, `first position ${positions()[0]} s, resumed at ${at} s`);
    await next.browser.close();
  });
});
