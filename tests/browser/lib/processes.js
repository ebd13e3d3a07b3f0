'use strict';
// Programs a page test needs running: the built binaries (paths from the
// environment ctest sets), each ended by its pid when the test is done.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const READY_BOUND_MS = 20000;

// The version the built program reports, so no test writes it down twice.
function builtVersion() {
  const out = execFileSync(binary('PLIM_TTS_BIN'), ['--version'], { encoding: 'utf8' });
  return out.trim().split(' ').pop();
}

function binary(name) {
  const p = process.env[name];
  if (!p) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return p;
}

// Starts `file args` and resolves once its standard output matches `ready`
// (a RegExp); resolves to { child, match, output(), errors(), stop() }.
function startProcess(file, args, { env, cwd, ready }) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let settled = false;
    const handle = {
      child,
      match: null,
      output: () => out,
      errors: () => err,
      stop: () => stopProcess(child),
    };
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      stopProcess(child);
      reject(new Error(`${path.basename(file)} did not become ready: ${out}${err}`));
    }, READY_BOUND_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = ready.exec(out);
      if (m && !settled) {
        settled = true;
        clearTimeout(timer);
        handle.match = m;
        resolve(handle);
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', (e) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} exited with ${code}: ${out}${err}`));
    });
  });
}

// SIGTERM by pid, then SIGKILL if it has not gone within a bound.
function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const force = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* gone */ } }, 3000);
    child.once('exit', () => { clearTimeout(force); resolve(); });
    try { process.kill(child.pid, 'SIGTERM'); } catch (_) { clearTimeout(force); resolve(); }
  });
}

// The local speech stand-in (espeak-ng + lame) on a free loopback port.
async function startSpeechStandin() {
  const p = await startProcess(binary('PLIM_SPEECH_STANDIN_BIN'), [], {
    env: { PATH: process.env.PATH },
    ready: /listening on (http:\/\/127\.0\.0\.1:\d+)/,
  });
  p.url = p.match[1];
  return p;
}

// A fresh HOME and working directory, removed by `cleanup()`.
function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'plim-browser-'));
  const home = path.join(root, 'home');
  const cwd = path.join(root, 'work');
  fs.mkdirSync(home);
  fs.mkdirSync(cwd);
  return { root, home, cwd, cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// `plim-tts serve --no-tab` on a free port with a scrubbed environment; `url`
// is its loopback address, `key` its access key.
async function startPlayground({ api, home, cwd, extraEnv = {} }) {
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', PLIM_TTS_API: api, ...extraEnv };
  const p = await startProcess(binary('PLIM_TTS_BIN'), ['serve', '--no-tab', '--port', '0'], {
    env,
    cwd,
    ready: /listening on 0\.0\.0\.0:(\d+)\n[^]*from the network: \S*[?&]key=([0-9a-f]+)\n/,
  });
  p.url = `http://127.0.0.1:${p.match[1]}/`;
  p.key = p.match[2];
  return p;
}

module.exports = { builtVersion, startProcess, stopProcess, startSpeechStandin, startPlayground, makeHome, binary };
