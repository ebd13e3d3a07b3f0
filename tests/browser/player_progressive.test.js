'use strict';
// A long clip starts playing while the rest is synthesized: one queue entry,
// one clip_start, one verdict over the whole clip. The service in front of the
// speech stand-in answers each chunk after a delay of its own (the first at
// once, the last seconds later) with a short part, so a four-chunk clip lasts
// a few seconds; a chunk it refuses fails `say` and leaves the clip unfinished.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const { PlayerRig, evBeacons } = require('./lib/player_rig');

const CLIP_BOUND_MS = 60000;
// Each chunk of the text starts with its marker word; the delay before its answer and the short
// text the stand-in speaks for it. The first sound must come well before the last chunk.
const PARTS = [
  { word: 'Alpha', delayMs: 0, spoken: 'This is the first part.' },
  { word: 'Bravo', delayMs: 1500, spoken: 'Here comes the second part.' },
  { word: 'Charlie', delayMs: 3000, spoken: 'And now the third part.' },
  { word: 'Delta', delayMs: 4500, spoken: 'Finally the fourth part.' },
];

// Four sentences of about 300 characters: each becomes a chunk of its own.
function longText() {
  return PARTS.map((p) => `${p.word} ${'words of filler text '.repeat(14)}end.`).join(' ');
}

// A speech service in front of the stand-in. `failWord`: the chunk with that
// marker gets a 400. Records when each chunk was answered.
function startDelayingService(standinUrl, { failWord } = {}) {
  const answered = {};
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      let request = {};
      try { request = JSON.parse(body); } catch (_) { /* answered below */ }
      const part = PARTS.find((p) => typeof request.text === 'string' && request.text.includes(p.word));
      if (!part) {
        res.writeHead(404);
        res.end();
        return;
      }
      await new Promise((r) => setTimeout(r, part.delayMs));
      if (part.word === failWord) {
        answered[part.word] = Date.now();
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        res.end('refused');
        return;
      }
      let audio;
      try {
        const r = await fetch(`${standinUrl}/tts/say`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ ...request, text: part.spoken }),
        });
        audio = Buffer.from(await r.arrayBuffer());
      } catch (_) {
        // A chunk `say` gave up on may outlive the stand-in.
        res.writeHead(503);
        res.end();
        return;
      }
      answered[part.word] = Date.now();
      res.writeHead(200, { 'Content-Type': 'audio/mpeg', 'x-tts-hash': `hash-${part.word}` });
      res.end(audio);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        answered,
        stop: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

describe('a long clip plays while it is synthesized', () => {
  let rig;
  let page;

  before(async () => {
    rig = await PlayerRig.start();
    // A page already open on a player, as a listener has it.
    const warm = await rig.run(['say', 'Warming up.', '--out', rig.file('warm.mp3'), '--play']);
    assert.equal(warm.status, 0, warm.stderr);
    const port = await rig.playerPort();
    page = await rig.openPage(rig.playerUrl(port));
    await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'warm.mp3', CLIP_BOUND_MS, 'warm-up end');
  });
  after(async () => { if (rig) await rig.stop(); });

  it('starts before the last chunk is in, and is confirmed as one clip', async () => {
    const service = await startDelayingService(rig.standin.url);
    try {
      const startedAt = Date.now();
      const said = await rig.run(['say', longText(), '--out', rig.file('long.mp3'), '--play', '--confirm'],
        { env: { PLIM_TTS_API: service.url } });
      assert.equal(said.status, 0, said.stderr);
      assert.match(said.stdout, /✓ CONFIRMED: "long\.mp3"/);
      assert.ok(fs.existsSync(rig.file('long.mp3')));

      const events = rig.events().filter((e) => e.ts_ms >= startedAt);
      assert.equal(events.filter((e) => e.kind === 'enqueue').length, 1, 'one queue entry');
      const starts = events.filter((e) => e.kind === 'clip_start' && e.clip === 'long.mp3');
      assert.equal(starts.length, 1, 'one clip_start');
      const ends = events.filter((e) => e.kind === 'clip_end' && e.clip === 'long.mp3');
      assert.equal(ends.length, 1, 'one verdict');
      assert.equal(ends[0].verdict, 'ok');
      // Judged against the whole clip: four parts of about a second and a half each.
      assert.ok(ends[0].dur_s > 4, JSON.stringify(ends[0]));

      const lastIn = service.answered.Delta;
      assert.ok(lastIn, 'the last chunk was answered');
      assert.ok(starts[0].ts_ms < lastIn, `clip_start ${starts[0].ts_ms} before the last chunk ${lastIn}`);
      const id = starts[0].id;
      const firstPlaying = evBeacons(page.sent).find((b) => b.n === 'playing' && b.at >= startedAt && b.id === id);
      assert.ok(firstPlaying, 'the page played the clip');
      console.log(`first playing ${firstPlaying.at - startedAt} ms, last chunk in ${lastIn - startedAt} ms, verdict ${JSON.stringify(ends[0])}`);
      assert.ok(firstPlaying.at < lastIn, `first playing ${firstPlaying.at - startedAt} ms, last chunk ${lastIn - startedAt} ms`);
      // It ended once, after the last part was in.
      const endedMarks = evBeacons(page.sent).filter((b) => b.n === 'ended' && b.id === id);
      assert.equal(endedMarks.length, 1);
      assert.ok(endedMarks[0].at > lastIn);
      assert.ok(page.sent.some((s) => s.route === 'ev' && s.params.n === 'stream' && Number(s.params.id) === id),
        'played through the stream, not a whole download');
    } finally {
      await service.stop();
    }
  });

  it('a chunk that fails for good fails say, and the clip is not ok', async () => {
    const service = await startDelayingService(rig.standin.url, { failWord: 'Charlie' });
    try {
      const startedAt = Date.now();
      const said = await rig.run(['say', longText(), '--out', rig.file('broken.mp3'), '--play', '--confirm'],
        { env: { PLIM_TTS_API: service.url } });
      assert.equal(said.status, 4, said.stderr);
      assert.match(said.stderr, /plim-tts: HTTP 400 after 1 attempt\(s\)/);
      assert.doesNotMatch(said.stdout, /CONFIRMED/);
      assert.ok(!fs.existsSync(rig.file('broken.mp3')), 'no --out file');

      const end = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'broken.mp3' && e.ts_ms >= startedAt,
        CLIP_BOUND_MS, 'the broken clip\'s verdict');
      assert.notEqual(end.verdict, 'ok', JSON.stringify(end));
      const starts = rig.events().filter((e) => e.kind === 'clip_start' && e.clip === 'broken.mp3');
      assert.equal(starts.length, 1, 'played once, not retried');
      const checked = await rig.run(['check', 'broken.mp3']);
      assert.notEqual(checked.status, 0);
    } finally {
      await service.stop();
    }
  });
});
