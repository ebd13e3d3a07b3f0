'use strict';
// The player page for a listener who uses a screen reader or a keyboard, or
// prefers light colours or less motion: axe-core in each of the page's states,
// and what axe cannot see (the announcement, the keys, the notice in words).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, sleep } = require('./lib/player_rig');
const { assertAccessible } = require('./lib/axe');

const CONFIRM_BOUND_MS = 90000;
const TEXT = 'Screen readers hear this clip announced with its thread and first words. ' +
  'It goes on for a while so that the slider can be moved with the keys, and then it ends.';

async function assertAccessibleInBothSchemes(page, state) {
  for (const colorScheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme });
    await assertAccessible(page, `the player, ${state}, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'dark' });
}

const position = (page) => page.evaluate(() => document.getElementById('audio').currentTime);

describe('the player page for every listener', () => {
  let rig, port, page, sent, say;

  before(async () => {
    rig = await PlayerRig.start();
    say = rig.spawn(['say', TEXT, '--out', rig.file('a11y.mp3'), '--play', '--confirm', '--thread', 'docs thread'],
      { timeoutMs: CONFIRM_BOUND_MS });
    port = await rig.playerPort();
  });
  after(async () => { if (rig) await rig.stop(); });

  it('passes axe while idle and while playing, and announces the clip by thread and first words', async () => {
    // Idle: the page as it comes up, before it has polled the clip.
    ({ page, sent } = await rig.openPage(rig.playerUrl(port), {
      prepare: (p) => p.route('**/poll?*', (route) => route.abort()),
    }));
    await assertAccessibleInBothSchemes(page, 'idle');
    await page.unroute('**/poll?*');

    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.5, null, { timeout: 30000 });
    assert.equal(await page.textContent('#announce'),
      'New clip from docs thread: Screen readers hear this clip announced with its thread and first words.…');
    assert.equal(await page.getAttribute('#announce', 'aria-live'), 'polite');
    await assertAccessibleInBothSchemes(page, 'playing');

    await page.emulateMedia({ reducedMotion: 'reduce' });
    const animation = await page.$eval('.eq i', (i) => getComputedStyle(i).animationName);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(animation, 'none', 'the equaliser stands still for a listener who asks for less motion');
  });

  it('seeks about five seconds per arrow key and gives the time in words; Escape puts the about box away', async () => {
    await page.focus('#seek');
    const before = await position(page);
    await page.keyboard.press('ArrowRight');
    const moved = (await position(page)) - before;
    assert.ok(moved >= 4.5 && moved <= 6, `one arrow key moved ${moved} s`);
    assert.match(await page.getAttribute('#seek', 'aria-valuetext'), /^\d+:\d\d of \d+:\d\d$/);
    const back = await position(page);
    await page.keyboard.press('ArrowLeft');
    const movedBack = back - (await position(page));
    assert.ok(movedBack >= 4 && movedBack <= 6, `one arrow key back moved ${movedBack} s`);

    await page.focus('.brand');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('about')).visibility === 'visible');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('about')).visibility === 'hidden');
    await page.focus('#seek');
    await page.focus('.brand');
    // …and it opens again on the next focus.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('about')).visibility === 'visible');
  });

  it('moves the highlight without laying out the page on every frame', async () => {
    // A layout per animation frame would be ~60 a second; the page's own updates come with the
    // position (a few a second) and the link LED.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.evaluate(() => {
      window.__updates = 0;
      document.getElementById('audio').addEventListener('timeupdate', () => { window.__updates++; });
    });
    const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    const first = await layouts();
    await sleep(3000);
    const count = (await layouts()) - first;
    const updates = await page.evaluate(() => window.__updates);
    assert.ok(await page.evaluate(() => !document.getElementById('audio').paused), 'still playing');
    assert.ok(count <= updates + 6, `${count} layouts in 3 s for ${updates} position updates`);
    await cdp.detach();
  });

  it('shows the queue drained as idle, and says in words when the player has stopped', async () => {
    const said = await say;
    assert.equal(said.status, 0, said.stdout + said.stderr);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'idle');
    assert.equal(await page.textContent('#title'), 'waiting for a clip…');
    assert.equal(await page.isVisible('#notice'), false);

    // Left open all day, the page keeps polling; an answer that changes nothing must not touch
    // the document (a rewritten attribute restyles the page), the LED's pulse aside.
    await page.evaluate(() => {
      window.__changes = [];
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.target.id !== 'led') window.__changes.push(`${r.type} ${r.target.id || r.target.nodeName} ${r.attributeName || ''}`);
        }
      }).observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    const polls = () => sent.filter((r) => r.route === 'poll').length;
    const pollsBefore = polls();
    await sleep(3000);
    assert.ok(polls() - pollsBefore >= 3, `${polls() - pollsBefore} polls in 3 s`);
    assert.deepEqual(await page.evaluate(() => window.__changes), []);

    await rig.stopDrainer();
    await page.waitForSelector('#notice', { state: 'visible', timeout: 15000 });
    assert.match(await page.textContent('#notice'), /^The player has stopped/);
    assert.equal(await page.getAttribute('#notice', 'role'), 'status');
    await assertAccessibleInBothSchemes(page, 'with the player gone');
  });
});
