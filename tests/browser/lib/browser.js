'use strict';
// Headless Debian Chromium for the page tests: a fresh profile per launch, the
// house flags, and autoplay allowed unless a test asks for the refused case.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.PLIM_CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Resolves to { context, page, close() }. Playwright passes --headless and
// takes the profile directory itself (it refuses --user-data-dir in args).
// Without autoplay, read the page only through a gesture-free evaluate
// (player_rig.js quietEval): Playwright's own evaluate, waitForFunction and
// element queries run as a user gesture, after which the page may play.
async function launchBrowser({ autoplay = true, viewport = { width: 1280, height: 900 }, extraArgs = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'plim-chromium-'));
  const args = [...(autoplay ? [...FLAGS, '--autoplay-policy=no-user-gesture-required'] : FLAGS), ...extraArgs];
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args,
      viewport,
    });
  } catch (err) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { launchBrowser, CHROMIUM, FLAGS };
