'use strict';
// The listener of the soak: the browser suite's headless Chromium with the
// player page in a tab, opened, refreshed and closed as the drainer offers its
// surface (through the soak's plim-desktop stand-in), and treated as a person
// treats a tab: reloaded, closed, doubled by a second tab, taken offline.
// Each page keeps its own record of what its audio element did.
const fs = require('node:fs');
const { launchBrowser } = require('../../browser/lib/browser');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SURFACE_STEP_MS = 400;

const ACTIONS = [
  ['reload', 35],
  ['close', 20],
  ['second-tab', 20],
  ['offline', 25],
];

// Runs in every page before its own script: what the audio element does, with
// the clip it holds (the page's title is the clip's name) and the time.
const RECORDER = `(() => {
  const doc = Math.random().toString(36).slice(2);
  const note = (n, extra) => { try { window.soakNote(Object.assign({ n, doc, at: Date.now() }, extra)); } catch (_) {} };
  document.addEventListener('DOMContentLoaded', () => {
    const a = document.getElementById('audio');
    if (!a) return;
    note('load', {});
    for (const n of ['playing', 'pause', 'ended', 'emptied']) {
      a.addEventListener(n, () => {
        const title = document.getElementById('title');
        note(n, { clip: title ? title.textContent : '', pos: a.currentTime });
      });
    }
  });
})();`;

class Listener {
  constructor(run, rng, faults) {
    this.run = run;
    this.rng = rng;
    this.faults = faults;
    this.record = [];    // { tab, n, doc, at, clip?, pos? } as the pages noted them
    this.leaves = [];    // { tab, at }: the listener reloaded, navigated or closed that tab
    this.offers = 0;
    this.tabs = new Map();   // page → tab name
    this.main = null;
    this.tabCount = 0;
    this.surfaceRead = 0;
    this.offlineUntil = 0;
  }

  async start() {
    this.browser = await launchBrowser();
    const ctx = this.browser.context;
    await ctx.exposeBinding('soakNote', (source, rec) => {
      this.record.push({ tab: this.tabs.get(source.page) || '?', ...rec });
    });
    await ctx.addInitScript(RECORDER);
    // The first tab the browser opened stays unused: tabs come from offers.
    this.blank = this.browser.page;
    this.surfaceTimer = setInterval(() => { this.readSurface().catch(() => {}); }, SURFACE_STEP_MS);
  }

  async newTab(url) {
    const page = await this.browser.context.newPage();
    this.tabCount += 1;
    this.tabs.set(page, `tab${this.tabCount}`);
    await page.goto(url).catch(() => {});
    return page;
  }

  leave(page) {
    if (page && this.tabs.has(page)) this.leaves.push({ tab: this.tabs.get(page), at: Date.now() });
  }

  async closeTab(page) {
    if (!page || page.isClosed()) return;
    this.leave(page);
    await page.close().catch(() => {});
  }

  // What the drainer asked of its surface since the last look.
  async readSurface() {
    if (this.surfaceBusy) return;
    this.surfaceBusy = true;
    try {
      let text = '';
      try { text = fs.readFileSync(this.run.surfaceLog, 'utf8'); } catch (_) { return; }
      const lines = text.slice(this.surfaceRead).split('\n');
      const complete = lines.slice(0, -1);
      this.surfaceRead += complete.reduce((n, l) => n + l.length + 1, 0);
      for (const line of complete) {
        let call;
        try { call = JSON.parse(line); } catch (_) { continue; }
        if (call.command === 'browser_open_window' && call.arg && call.arg.url) {
          this.offers += 1;
          if (!this.main || this.main.isClosed()) {
            this.main = await this.newTab(call.arg.url);
          } else if (this.main.url() !== call.arg.url) {
            this.leave(this.main);
            await this.main.goto(call.arg.url).catch(() => {});
          }
        } else if (call.command === 'browser_close_window') {
          for (const page of [...this.tabs.keys()]) await this.closeTab(page);
          this.main = null;
        }
      }
    } finally {
      this.surfaceBusy = false;
    }
  }

  async loop() {
    while (true) {
      const waitMs = this.rng.int(8000, 25000);
      const action = this.rng.weighted(ACTIONS);
      const lastMs = this.rng.int(3000, 15000);
      if (Date.now() + waitMs + lastMs >= this.run.stopAt) return;
      await sleep(waitMs);
      const main = this.main && !this.main.isClosed() ? this.main : null;
      if (!main) continue;   // nothing open: the next offer opens it
      switch (action) {
        case 'reload':
          this.faults.count('listener reload');
          this.leave(main);
          await main.reload().catch(() => {});
          break;
        case 'close':
          this.faults.count('listener close');
          await this.closeTab(main);
          if (this.main === main) this.main = null;
          break;
        case 'second-tab': {
          this.faults.count('listener second tab');
          const second = await this.newTab(main.url());
          await sleep(lastMs);
          await this.closeTab(second);
          break;
        }
        case 'offline': {
          this.faults.count('listener offline');
          const ctx = this.browser.context;
          const cut = (route) => route.abort('internetdisconnected');
          await ctx.route('**/*', cut);
          await sleep(lastMs);
          await ctx.unroute('**/*', cut);
          break;
        }
        default:
          throw new Error(`unknown listener action ${action}`);
      }
    }
  }

  async stop() {
    clearInterval(this.surfaceTimer);
    for (const page of [...this.tabs.keys()]) this.leave(page);
    if (this.browser) await this.browser.close();
  }
}

module.exports = { Listener };
