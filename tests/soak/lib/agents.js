'use strict';
// The agents of the soak: each a loop of `plim-tts` calls chosen from its own
// seeded stream, with every clip under a name of its own (a1-007.mp3), so the
// event log, the page's record and the agent's exit statuses join on the name.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SENTENCES = [
  'The build is green again.',
  'I renamed the helper and updated its callers.',
  'Three tests failed; I am looking at the first one now.',
  'The migration ran on the staging copy without errors.',
  'Your review comments are addressed.',
  'The deploy is waiting for your approval.',
  'I found the cause: a stale cache entry.',
  'Two files still need a licence header.',
  'The benchmark is four percent faster than yesterday.',
  'Lunch reminder: the kitchen closes at two.',
];

// What an agent does next, and how often.
const ACTIONS = [
  ['say-play', 24],
  ['say-long-play', 6],
  ['say-confirm', 12],
  ['say-urgent', 5],
  ['say-topic', 7],
  ['say-expiring', 5],
  ['play-wait', 9],
  ['cancel', 6],
  ['cancel-thread', 2],
  ['check', 12],
  ['status', 6],
  ['logs', 4],
  ['pause-resume', 3],
  ['hold', 2],
  ['skip', 2],
];

// How long an agent's hold lasts (it may release it sooner) and how soon an
// expiring clip goes stale.
const HOLD_S = [8, 25];
const EXPIRES_S = [6, 40];

// A command that outlives this is ended by its pid (and counted as such).
const COMMAND_BOUND_MS = 15 * 60 * 1000;

function text(rng, sentences) {
  const out = [];
  for (let i = 0; i < sentences; i++) out.push(rng.pick(SENTENCES));
  return out.join(' ');
}

class Agent {
  // run: { binary, env, cwd, children:Set, results:[], rng, name, stopAt }
  constructor(run, index, rng) {
    this.run = run;
    this.name = `a${index + 1}`;
    this.rng = rng;
    this.count = 0;
    this.clips = [];   // names of this agent's clips handed to the player, oldest first
    this.actions = [];  // what it chose, in order: the replayable sequence
  }

  clipName() {
    this.count += 1;
    return `${this.name}-${String(this.count).padStart(3, '0')}.mp3`;
  }

  exec(args, meta) {
    const started = Date.now();
    const child = spawn(this.run.binary, args, {
      env: this.run.env, cwd: this.run.cwd, stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.run.children.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    return new Promise((resolve) => {
      const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* gone */ } },
        COMMAND_BOUND_MS);
      const finish = (status) => {
        clearTimeout(timer);
        this.run.children.delete(child);
        const result = { agent: this.name, args, ...meta, status, stdout, stderr, started, ended: Date.now() };
        this.run.results.push(result);
        resolve(result);
      };
      child.on('error', (e) => finish(`spawn error ${e.message}`));
      child.on('close', (code, signal) => finish(signal ? `signal ${signal}` : code));
    });
  }

  async loop() {
    while (Date.now() < this.run.stopAt) {
      const action = this.rng.weighted(ACTIONS);
      // Every draw below happens whatever the state, so the stream stays the same for a seed.
      const sentences = this.rng.int(1, 3);
      const longSentences = this.rng.int(9, 14);
      const which = this.rng.next();
      const thinkMs = this.rng.int(2000, 9000);
      const pauseMs = this.rng.int(1500, 5000);
      const holdS = this.rng.int(HOLD_S[0], HOLD_S[1]);
      const expiresS = this.rng.int(EXPIRES_S[0], EXPIRES_S[1]);
      const confirm = this.rng.next() < 0.5;
      this.actions.push(action);
      await this.act(action, { sentences, longSentences, which, pauseMs, holdS, expiresS, confirm });
      await sleep(thinkMs);
    }
  }

  // One of this agent's clips, chosen by a draw: undefined before the first.
  earlier(which) {
    return this.clips.length ? this.clips[Math.floor(which * this.clips.length)] : undefined;
  }

  async act(action, { sentences, longSentences, which, pauseMs, holdS, expiresS, confirm }) {
    switch (action) {
      case 'say-play':
      case 'say-long-play':
      case 'say-confirm':
      case 'say-urgent':
      case 'say-topic':
      case 'say-expiring': {
        const clip = this.clipName();
        const words = text(this.rng, action === 'say-long-play' ? longSentences : sentences);
        const args = ['say', words, '--out', clip, '--play', '--thread', this.name];
        // Urgent news, progress that the next progress replaces, and news that goes stale:
        // half of them wait for their proof.
        if (action === 'say-urgent') args.push('--priority', 'urgent');
        if (action === 'say-topic') args.push('--topic', 'progress', '--priority', 'low');
        if (action === 'say-expiring') args.push('--expires', `${expiresS}s`);
        const confirms = action === 'say-confirm' || (action !== 'say-play' && action !== 'say-long-play' && confirm);
        if (confirms) args.push('--confirm');
        await this.exec(args, { action: confirms ? 'say-confirm' : action, kind: action, clip });
        // Written means synthesized: it may have been handed over (the event log says).
        if (fs.existsSync(path.join(this.run.cwd, clip))) this.clips.push(clip);
        return;
      }
      case 'play-wait': {
        // A copy of an earlier clip under a new name: a clip of its own to the player.
        const from = this.earlier(which);
        if (!from || !fs.existsSync(path.join(this.run.cwd, from))) return;
        const clip = this.clipName();
        fs.copyFileSync(path.join(this.run.cwd, from), path.join(this.run.cwd, clip));
        const r = await this.exec(['play', clip, '--wait'], { action, clip });
        if (r.status === 0) this.clips.push(clip);
        return;
      }
      case 'cancel': {
        const clip = this.clips[this.clips.length - 1];
        if (clip) await this.exec(['cancel', `./${clip}`], { action, clip });
        return;
      }
      case 'check': {
        const clip = this.earlier(which);
        if (clip) await this.exec(['check', `./${clip}`], { action, clip });
        return;
      }
      case 'cancel-thread':
        await this.exec(['cancel', '--thread', this.name], { action });
        return;
      case 'status':
        await this.exec(['status'], { action });
        return;
      case 'hold':
        // The listener steps into a call; it ends by itself, or is released early.
        await this.exec(['hold', `${holdS}s`], { action });
        if (confirm) {
          await sleep(pauseMs);
          await this.exec(['release'], { action: 'release' });
        }
        return;
      case 'skip':
        await this.exec(['control', 'skip'], { action });
        return;
      case 'logs':
        await this.exec(['logs'], { action });
        return;
      case 'pause-resume':
        await this.exec(['control', 'pause'], { action: 'pause' });
        await sleep(pauseMs);
        await this.exec(['control', 'play'], { action: 'resume' });
        return;
      default:
        throw new Error(`unknown action ${action}`);
    }
  }
}

module.exports = { Agent, ACTIONS };
