'use strict';
// The Playground under test: `plim-tts serve` in a fresh HOME against the local
// speech stand-in, with one headless Chromium on its page. `stop()` ends and
// removes all of it.
const path = require('node:path');
const { launchBrowser } = require('./browser');
const { startSpeechStandin, startPlayground, makeHome } = require('./processes');

async function startPlaygroundPage({ viewport, stepBoundMs } = {}) {
  const rig = { standin: null, dirs: null, serve: null, browser: null, page: null };
  rig.stop = async () => {
    if (rig.browser) await rig.browser.close();
    if (rig.serve) await rig.serve.stop();
    if (rig.standin) await rig.standin.stop();
    if (rig.dirs) rig.dirs.cleanup();
  };
  try {
    rig.standin = await startSpeechStandin();
    rig.dirs = makeHome();
    rig.serve = await startPlayground({
      api: rig.standin.url,
      home: rig.dirs.home,
      cwd: rig.dirs.cwd,
      extraEnv: { PLIM_KESTRUM: path.join(rig.dirs.root, 'no-checkout'), USER: 'browser' },
    });
    rig.browser = await launchBrowser(viewport ? { viewport } : {});
    rig.page = rig.browser.page;
    if (stepBoundMs) rig.page.setDefaultTimeout(stepBoundMs);
    await rig.page.goto(rig.serve.url);
  } catch (err) {
    await rig.stop();
    throw err;
  }
  return rig;
}

module.exports = { startPlaygroundPage };
