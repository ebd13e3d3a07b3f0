'use strict';
// Seeded randomness for the soak: every actor draws from its own stream, made
// from the run's seed and the actor's name, so a seed replays each actor's
// sequence of choices whatever the timing of the others.

// FNV-1a over the name's UTF-16 units: a 32-bit salt per stream.
function salt(name) {
  let h = 0x811c9dc5;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

class Stream {
  constructor(seed, name) {
    this.state = (seed ^ salt(name)) >>> 0;
    this.name = name;
  }

  // mulberry32: a float in [0, 1).
  next() {
    this.state = (this.state + 0x6d2b79f5) >>> 0;
    let t = this.state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  // An integer in [lo, hi].
  int(lo, hi) { return lo + Math.floor(this.next() * (hi - lo + 1)); }

  pick(items) { return items[Math.floor(this.next() * items.length)]; }

  // One of `table`'s names, each as likely as its weight: [[name, weight], ...].
  weighted(table) {
    const total = table.reduce((sum, [, w]) => sum + w, 0);
    let at = this.next() * total;
    for (const [name, w] of table) {
      if (at < w) return name;
      at -= w;
    }
    return table[table.length - 1][0];
  }
}

function newSeed() {
  return require('node:crypto').randomBytes(4).readUInt32BE(0);
}

module.exports = { Stream, newSeed };
