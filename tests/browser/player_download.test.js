'use strict';
// Downloads that fail: a "stale clip" answer or a dropped connection is
// retried every 1.6 s, and after nine fetches the page gives up with
// "download failed". The failures are injected in the browser; the drainer,
// the server and the MP3s are real.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, evBeacons, sleep } = require('./lib/player_rig');

const PLAY_BOUND_MS = 30000;
const RETRY_MS = 1600;
const MAX_FETCHES = 9;

// Records every status text the pill shows, from the page's first poll on.
function watchStatus() {
  window.__statuses = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('status');
    new MutationObserver(() => window.__statuses.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}

describe('clip downloads that fail', () => {
  let rig, page, sent;
  // How the next audio fetch is answered: 'stale', 'drop' or 'pass'.
  const plan = [];
  const fetches = [];

  before(async () => {
    rig = await PlayerRig.start();
  });

  // The page is opened on the player the first `say` starts, with its audio
  // downloads answered by `plan`.
  async function openPlayer() {
    const port = await rig.playerPort();
    ({ page, sent } = await rig.openPage(rig.playerUrl(port), {
      prepare: async (p) => {
        await p.addInitScript(watchStatus);
        await p.route(/\/audio\?/, async (route) => {
          const how = plan.length ? plan.shift() : 'pass';
          fetches.push({ at: Date.now(), id: Number(new URL(route.request().url()).searchParams.get('id')), how });
          if (how === 'stale') await route.fulfill({ status: 409, contentType: 'text/plain', body: 'stale clip' });
          else if (how === 'drop') await route.abort('connectionreset');
          else await route.continue();
        });
      },
    }));
  }
  after(async () => { if (rig) await rig.stop(); });

  it('retries a "stale clip" answer and a dropped download, then plays the clip', async () => {
    plan.push('stale', 'drop');
    const saying = rig.spawn(['say', 'Third time lucky.', '--out', rig.file('retry.mp3'), '--play', '--confirm']);
    await openPlayer();
    const said = await saying;
    assert.equal(said.status, 0, said.stderr);
    assert.match(said.stdout, /\n✓ CONFIRMED: "retry\.mp3" played fully/);

    assert.deepEqual(fetches.map((f) => [f.id, f.how]), [[1, 'stale'], [1, 'drop'], [1, 'pass']]);
    for (let i = 1; i < fetches.length; i++) {
      const gap = fetches[i].at - fetches[i - 1].at;
      assert.ok(gap >= RETRY_MS - 100, `retry ${i} came after ${gap} ms`);
    }
    const statuses = await page.evaluate(() => window.__statuses);
    const seen = statuses.filter((s, i) => i === 0 || s !== statuses[i - 1]);
    assert.deepEqual(seen.slice(0, 2), ['downloading', 'reconnecting…']);
    assert.ok(seen.indexOf('playing') > 1, seen.join(' → '));
    // The clip's last state is "ended"; once nothing else is queued the page may go on to "idle".
    const end = seen.lastIndexOf('ended');
    assert.ok(end > seen.indexOf('playing'), seen.join(' → '));
    assert.ok(seen.slice(end + 1).every((s) => s === 'idle'), seen.join(' → '));
    const evs = evBeacons(sent).filter((e) => e.id === 1 && (e.n === 'dlretry' || e.n === 'blobready'));
    assert.deepEqual(evs.map((e) => [e.n, e.params.att || e.params.bytes > 0]), [['dlretry', '1'], ['dlretry', '2'], ['blobready', true]]);
  });

  it('gives up with "download failed" after nine fetches', async () => {
    fetches.length = 0;
    for (let i = 0; i < MAX_FETCHES + 3; i++) plan.push(i % 2 ? 'drop' : 'stale');
    const said = await rig.run(['say', 'Nobody will hear this.', '--out', rig.file('lost.mp3'), '--play']);
    assert.equal(said.status, 0, said.stderr);

    await page.waitForFunction(() => document.getElementById('status').textContent === 'download failed', null,
      { timeout: PLAY_BOUND_MS });
    assert.equal(await page.getAttribute('#status', 'data-style'), 'error');
    await sleep(2 * RETRY_MS);
    assert.equal(fetches.length, MAX_FETCHES);
    assert.ok(fetches.every((f) => f.id === 2));
    const atts = evBeacons(sent).filter((e) => e.id === 2 && e.n === 'dlretry').map((e) => Number(e.params.att));
    assert.deepEqual(atts, [1, 2, 3, 4, 5, 6, 7, 8, 9]);
    assert.equal(await page.textContent('#status'), 'download failed');
  });
});
