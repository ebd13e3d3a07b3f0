'use strict';
// The player page's share of one core on its main thread, from Chromium's own
// performance metrics (TaskDuration: time the renderer's main thread spent in
// tasks), over WINDOWS back-to-back windows of WINDOW_S seconds while a clip
// plays and as many idle after the queue drains. Each state's figure is the
// median window; all of them are printed. Prints one JSON line:
//   {"playing":{"share":…,"shares":[…],"layouts":…,"styles":…,"seconds":…},"idle":{…}}
// Run with the suite's environment (PLIM_TTS_BIN, PLIM_SPEECH_STANDIN_BIN) from
// tests/browser, where playwright-core is installed.
const path = require('node:path');
const { PlayerRig, sleep } = require(path.join(process.cwd(), 'lib', 'player_rig'));

const WINDOW_S = Number(process.env.CPU_WINDOW_S || 10);
const WINDOWS = 3;
// Long enough for WINDOWS windows of playing after the first second.
const TEXT = Array.from({ length: 7 }, (_, i) =>
  `Sentence ${i + 1} of a message long enough to measure the page while it plays, word after word after word.`).join(' ');

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function oneWindow(cdp, seconds) {
  const a = await metrics(cdp);
  await sleep(seconds * 1000);
  const b = await metrics(cdp);
  const span = b.Timestamp - a.Timestamp;
  return {
    share: (b.TaskDuration - a.TaskDuration) / span,
    layouts: b.LayoutCount - a.LayoutCount,
    styles: b.RecalcStyleCount - a.RecalcStyleCount,
    seconds: span,
  };
}

// WINDOWS windows back to back; the median one stands for the state.
async function measure(cdp, seconds) {
  const windows = [];
  for (let i = 0; i < WINDOWS; i++) windows.push(await oneWindow(cdp, seconds));
  const byShare = [...windows].sort((x, y) => x.share - y.share);
  return { ...byShare[Math.floor(WINDOWS / 2)], shares: windows.map((w) => w.share) };
}

(async () => {
  const rig = await PlayerRig.start();
  try {
    const say = rig.spawn(['say', TEXT, '--out', rig.file('cpu.mp3'), '--play', '--confirm'], { timeoutMs: 180000 });
    const port = await rig.playerPort();
    const { page } = await rig.openPage(rig.playerUrl(port));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    await page.waitForFunction(() => document.getElementById('audio').currentTime >= 1, null, { timeout: 60000 });
    const duration = await page.evaluate(() => document.getElementById('audio').duration);
    if (!(duration >= WINDOWS * WINDOW_S + 3)) throw new Error(`the clip is too short to measure: ${duration} s`);
    const playing = await measure(cdp, WINDOW_S);
    const said = await say;
    if (said.status !== 0) throw new Error(`the clip was not confirmed: ${said.stdout}${said.stderr}`);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'idle', null, { timeout: 10000 })
      .catch(() => {});
    await sleep(1000);
    const idle = await measure(cdp, WINDOW_S);
    console.log(JSON.stringify({ playing, idle, clip_s: duration }));
  } finally {
    await rig.stop();
  }
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
