'use strict';
// What the soak proves, computed from what it gathered: the event log, the
// pages' own record of their audio element, the agents' exit statuses, and
// what was left at the end. Pure functions, so each can be shown a fixture.

const PLAYED = 'ok';
const RETRIED = 'no-playback';

function clipOf(event) {
  if (typeof event.clip === 'string') return event.clip;
  if (event.kind === 'enqueue' && typeof event.mp3 === 'string') return event.mp3.slice(event.mp3.lastIndexOf('/') + 1);
  return null;
}

// The records that take a waiting clip out of the queue, and the outcome each gives.
const TAKEN_OUT = { clip_cancelled: 'cancelled', clip_superseded: 'superseded', clip_expired: 'expired' };

// Per clip name: { handed, finals: [{ outcome, ts }], starts, startTimes,
// priority }. An outcome is the clip_end verdict ("ok", "partial", "skipped",
// …) unless it is a no-playback that is retried; "gave-up" after the last
// retry; "cancelled", "superseded" or "expired" for a clip taken out.
function outcomes(events) {
  const clips = new Map();
  const of = (name) => {
    if (!clips.has(name)) clips.set(name, { handed: 0, finals: [], starts: 0, startTimes: [], priority: 'normal' });
    return clips.get(name);
  };
  const pendingNoPlayback = new Map();
  for (const e of events) {
    const name = clipOf(e);
    if (!name) continue;
    const c = of(name);
    switch (e.kind) {
      case 'enqueue':
        c.handed += 1;
        if (typeof e.priority === 'string') c.priority = e.priority;
        break;
      case 'clip_start': c.starts += 1; c.startTimes.push(e.ts_ms); break;
      case 'clip_end':
        if (e.verdict === RETRIED) pendingNoPlayback.set(name, e);
        else c.finals.push({ outcome: e.verdict, ts: e.ts_ms });
        break;
      case 'clip_retry': pendingNoPlayback.delete(name); break;
      case 'clip_gave_up':
        pendingNoPlayback.delete(name);
        c.finals.push({ outcome: 'gave-up', ts: e.ts_ms });
        break;
      case 'clip_cancelled':
      case 'clip_superseded':
      case 'clip_expired':
        pendingNoPlayback.delete(name);
        c.finals.push({ outcome: TAKEN_OUT[e.kind], ts: e.ts_ms });
        break;
      default: break;
    }
  }
  // A no-playback that was neither retried nor given up (the drainer died
  // between the two records) is still the clip's last word.
  for (const [name, e] of pendingNoPlayback) of(name).finals.push({ outcome: RETRIED, ts: e.ts_ms });
  return clips;
}

// 1. Every clip handed over has exactly one final outcome.
function checkOutcomes(clips) {
  const failures = [];
  for (const [name, c] of clips) {
    if (c.handed === 0) continue;
    if (c.finals.length === 0) failures.push({ clip: name, why: 'handed over, no final outcome (lost)' });
    else if (c.finals.length > 1) {
      failures.push({ clip: name, why: `more than one final outcome: ${c.finals.map((f) => f.outcome).join(', ')}` });
    }
  }
  return failures;
}

// The playing intervals of each tab's documents from the pages' record:
// from "playing" to the next pause, end or emptying, or to the moment the
// listener left that document (reload, navigation, close), or `endAt`.
function playingIntervals(record, leaves, endAt) {
  const out = [];
  const byDoc = new Map();
  for (const r of record) {
    const key = `${r.tab} ${r.doc}`;
    if (!byDoc.has(key)) byDoc.set(key, []);
    byDoc.get(key).push(r);
  }
  for (const notes of byDoc.values()) {
    notes.sort((a, b) => a.at - b.at);
    const tab = notes[0].tab;
    let open = null;
    const close = (at) => {
      if (open) out.push({ ...open, to: Math.max(open.from, at) });
      open = null;
    };
    for (const r of notes) {
      if (r.n === 'playing') {
        if (!open) open = { tab, doc: r.doc, clip: r.clip, from: r.at };
      } else if (r.n === 'pause' || r.n === 'ended' || r.n === 'emptied') {
        close(r.at);
      }
    }
    if (open) {
      const left = leaves.filter((l) => l.tab === tab && l.at >= open.from).map((l) => l.at);
      close(left.length ? Math.min(...left) : endAt);
    }
  }
  return out.sort((a, b) => a.from - b.from);
}

// 2. No two clips play at once, and no clip plays in two places at once.
function checkOverlaps(intervals) {
  const failures = [];
  for (let i = 0; i < intervals.length; i++) {
    for (let j = i + 1; j < intervals.length && intervals[j].from < intervals[i].to; j++) {
      const a = intervals[i];
      const b = intervals[j];
      if (a.tab === b.tab && a.doc === b.doc) continue;
      failures.push({
        clip: `${a.clip} / ${b.clip}`,
        why: `${a.tab} played "${a.clip}" until ${a.to}, ${b.tab} played "${b.clip}" from ${b.from} ` +
          `(${a.to - b.from} ms at once)`,
      });
    }
  }
  return failures;
}

// 3. What each agent was told agrees with what became of its clip: a claim of
// "played" only for a clip played ("ok"), and a "not played" only for one that
// was not. An answer given before the outcome was decided may say "not yet".
function checkClaims(results, clips) {
  const failures = [];
  for (const r of results) {
    if (!r.clip) continue;
    const c = clips.get(r.clip);
    const final = c && c.finals.length ? c.finals[c.finals.length - 1] : null;
    const played = final && final.outcome === PLAYED;
    const decidedBefore = final && final.ts <= r.started;
    const fail = (why) => failures.push({ clip: r.clip, why: `${r.agent} ${r.args[0]} ${why}` });
    if (r.action === 'say-confirm') {
      if (r.status === 0 && !played) fail(`exited 0, but the clip's outcome is ${final ? final.outcome : 'none'}`);
      if (/NOT CONFIRMED/.test(r.stderr) && played) fail('said NOT CONFIRMED of a clip that played');
    } else if (r.action === 'play-wait') {
      if (/✓ played/.test(r.stderr) && !played) fail(`said it played; the outcome is ${final ? final.outcome : 'none'}`);
      if (/did NOT fully play/.test(r.stderr) && played) fail('said it did not play, but it did');
    } else if (r.action === 'check') {
      // `check` exits 0 for a clip still queued or playing too: its claim is the PLAYED line.
      const saysPlayed = /✓ PLAYED/.test(r.stdout);
      if (saysPlayed && !played) fail(`said PLAYED, but the clip's outcome is ${final ? final.outcome : 'none'}`);
      if (decidedBefore && played && !saysPlayed) fail(`did not say PLAYED (exit ${r.status}) after the clip had played`);
      if (decidedBefore && !played && r.status === 0) fail(`exited 0 after the clip's outcome ${final.outcome}`);
    }
  }
  return failures;
}

// 6. A clip taken out of the queue (cancelled, superseded, expired) is never
// played afterwards and never played fully; claims about it are invariant 3's.
function checkTakenOut(clips) {
  const failures = [];
  for (const [name, c] of clips) {
    const out = c.finals.find((f) => Object.values(TAKEN_OUT).includes(f.outcome));
    if (!out) continue;
    if (c.startTimes.some((ts) => ts > out.ts)) failures.push({ clip: name, why: `started after it was ${out.outcome}` });
    if (c.finals.some((f) => f.outcome === PLAYED)) failures.push({ clip: name, why: `${out.outcome}, yet played fully` });
  }
  return failures;
}

// The listener's holds from the event log: [{ from, to }], a later hold
// replacing the end of one still on, a release ending it.
function holdIntervals(events, endAt) {
  const out = [];
  let open = null;
  for (const e of events) {
    if (e.kind === 'hold' && typeof e.until_ms === 'number') {
      if (open && open.to > e.ts_ms) open.to = e.ts_ms;
      open = { from: e.ts_ms, to: e.until_ms };
      out.push(open);
    } else if (e.kind === 'hold_released' && open && open.to > e.ts_ms) {
      open.to = e.ts_ms;
    }
  }
  for (const h of out) h.to = Math.min(h.to, endAt);
  return out;
}

// 7. Nothing but urgent clips starts while the player is held. The drainer
// looks at the hold just before it starts a clip, so a start within
// `graceMs` of the hold being set is one it had already decided.
function checkHolds(clips, holds, graceMs = 1000) {
  const failures = [];
  for (const [name, c] of clips) {
    if (c.priority === 'urgent') continue;
    for (const ts of c.startTimes) {
      const h = holds.find((x) => ts > x.from + graceMs && ts < x.to);
      if (h) failures.push({ clip: name, why: `a ${c.priority} clip started at ${ts}, during the hold ${h.from}–${h.to}` });
    }
  }
  return failures;
}

// Lines of the event log that are not JSON objects: { line, text }.
function unreadableLines(text) {
  const bad = [];
  text.split('\n').forEach((line, i) => {
    if (!line) return;
    try {
      const v = JSON.parse(line);
      if (!v || typeof v !== 'object' || Array.isArray(v)) bad.push({ line: i + 1, text: line });
    } catch (_) {
      bad.push({ line: i + 1, text: line });
    }
  });
  return bad;
}

module.exports = {
  outcomes, checkOutcomes, playingIntervals, checkOverlaps, checkClaims, checkTakenOut, holdIntervals, checkHolds,
  unreadableLines, clipOf,
};
