'use strict';
// The Playground as keyboard and screen-reader users meet it: axe-core in each
// state, width and colour scheme, and what axe cannot see — where focus goes,
// what the controls are called, focus rings, motion.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { assertAccessible } = require('./lib/axe');
const { startPlaygroundPage } = require('./lib/playground_rig');

const STEP_BOUND_MS = 15000;
const WIDTHS = [1280, 390];
const SCHEMES = ['dark', 'light'];
const HEIGHT = 900;

// Clips made through the API, oldest first; the page lists them newest first.
const TEXTS = [
  'Remember to water the tomatoes before the afternoon heat arrives.',
  'The nightly build finished without a single failing test.',
  'Coffee is ready in the kitchen.',
];
const NAMES = [
  'Remember to water the tomatoes before…',
  'The nightly build finished without a…',
  'Coffee is ready in the kitchen.',
];

async function synthesize(base, text) {
  const r = await fetch(new URL('synth', base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ text, voice: 'en-US-AndrewNeural', rate: '+0%' }),
  });
  const body = await r.json();
  assert.equal(body.ok, true, JSON.stringify(body));
  return body.clip.id;
}

// Transitions (a button's hover colour, the toast) must settle before colours are measured.
async function settle(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
}

// axe in both colour schemes at both widths; every failing combination is reported at once.
async function assertAccessibleEverywhere(page, state) {
  const failures = [];
  for (const scheme of SCHEMES) {
    for (const width of WIDTHS) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width, height: HEIGHT });
      await settle(page);
      try {
        await assertAccessible(page, `${state}, ${scheme}, ${width} px`);
      } catch (err) {
        failures.push(err.message);
      }
    }
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize({ width: WIDTHS[0], height: HEIGHT });
  assert.deepEqual(failures, []);
}

// What has focus, described from inside the page: the element's id, its
// history row's clip id and control kind, or its class.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const row = el && el.closest('.clip');
    return {
      id: el ? el.id : '',
      tag: el ? el.tagName : '',
      cls: el ? el.className : '',
      clip: row ? row.getAttribute('data-id') : null,
      act: el ? el.getAttribute('data-act') : null,
      text: el ? el.textContent : '',
    };
  });
}

async function rowIds(page) {
  return page.$$eval('#clips .clip', (rows) => rows.map((r) => r.getAttribute('data-id')));
}

describe('Playground accessibility', () => {
  let rig, serve, page;
  const ids = [];

  before(async () => {
    rig = await startPlaygroundPage({ viewport: { width: WIDTHS[0], height: HEIGHT }, stepBoundMs: STEP_BOUND_MS });
    ({ serve, page } = rig);
    await page.waitForFunction(() => document.getElementById('pill-text').textContent === 'service-tts ok');
    await page.waitForSelector('#p-table .prow');
    await page.waitForSelector('#clips .empty');
  });

  after(async () => { if (rig) await rig.stop(); });

  it('passes axe at start, empty history', async () => {
    await assertAccessibleEverywhere(page, 'start');
  });

  it('keeps keyboard focus on Speak while it synthesizes, and passes axe after a synthesis', async () => {
    await page.fill('#text', 'A sentence that plays for a while, so the row is still marked as playing when the ' +
      'page is checked in both colour schemes and at both widths.');
    await page.focus('#speak');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#clips .clip.playing');
    await page.waitForFunction(() => document.getElementById('speak').textContent === 'Speak');
    const f = await focused(page);
    assert.equal(f.id, 'speak');
    await assertAccessibleEverywhere(page, 'after a synthesis');
    await page.evaluate(() => document.getElementById('audio').pause());
  });

  it('names each clip\'s controls with its first words', async () => {
    for (const text of TEXTS) ids.push(await synthesize(serve.url, text));
    await page.waitForFunction((n) => document.querySelectorAll('#clips .clip').length === n, TEXTS.length + 1);
    for (const name of NAMES) {
      for (const [role, verb] of [['button', 'Play'], ['link', 'Download'], ['button', 'Copy URL'], ['button', 'Delete']]) {
        assert.equal(await page.getByRole(role, { name: `${verb}: ${name}`, exact: true }).count(), 1, `${verb}: ${name}`);
      }
    }
    // The play button says Pause while its clip plays.
    await page.getByRole('button', { name: `Play: ${NAMES[2]}`, exact: true }).click();
    await page.getByRole('button', { name: `Pause: ${NAMES[2]}`, exact: true }).waitFor();
    await page.getByRole('button', { name: `Pause: ${NAMES[2]}`, exact: true }).click();
    await page.getByRole('button', { name: `Play: ${NAMES[2]}`, exact: true }).waitFor();
  });

  it('keeps focus on the same clip\'s control when the list is redrawn', async () => {
    const play = page.locator(`#clips .clip[data-id="${ids[1]}"] [data-act="play"]`);
    await play.focus();
    await play.evaluate((el) => { el.dataset.before = 'redraw'; });
    const count = (await rowIds(page)).length;
    ids.push(await synthesize(serve.url, 'One more clip, to make the list change.'));
    await page.waitForFunction((n) => document.querySelectorAll('#clips .clip').length === n, count + 1);
    assert.equal(await page.$('[data-before="redraw"]'), null, 'the rows were redrawn');
    const f = await focused(page);
    assert.deepEqual([f.clip, f.act], [ids[1], 'play']);
  });

  it('deletes from the keyboard through a dialog that passes axe, then focuses the next row', async () => {
    let order = await rowIds(page);
    // Escape cancels and gives focus back to the same Delete button.
    const middle = order.indexOf(ids[1]);
    await page.locator(`#clips .clip[data-id="${ids[1]}"] [data-act="delete"]`).focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#delete-dialog[open]');
    assert.equal(await page.textContent('#delete-title'), 'Delete this clip?');
    assert.equal(await page.textContent('#delete-what'), `\u201c${NAMES[1]}\u201d`);
    await assertAccessibleEverywhere(page, 'the delete dialog open');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#delete-dialog:not([open])', { state: 'attached' });
    let f = await focused(page);
    assert.deepEqual([f.clip, f.act], [ids[1], 'delete']);
    assert.deepEqual(await rowIds(page), order);

    // Enter confirms (the dialog's Delete has focus); focus moves to the next row's Delete,
    // and from the last row to the one before it.
    const cases = [
      { gone: ids[1], next: order[middle + 1] },
      { gone: order[order.length - 1], next: order[order.length - 2] },
    ];
    for (const { gone, next } of cases) {
      await page.locator(`#clips .clip[data-id="${gone}"] [data-act="delete"]`).focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('#delete-dialog[open]');
      await page.keyboard.press('Enter');
      await page.waitForFunction((id) => !document.querySelector(`#clips .clip[data-id="${id}"]`), gone);
      f = await focused(page);
      assert.deepEqual([f.clip, f.act], [next, 'delete'], `after deleting ${gone}`);
    }
    order = await rowIds(page);
    assert.equal(order.includes(ids[1]), false);
  });

  it('reaches a pronunciation row by Tab and fills the form with Enter or Space', async () => {
    const rows = await page.$$eval('#p-table .prow', (rs) =>
      rs.map((r) => [r.querySelector('.w').textContent, r.querySelector('.n').textContent]));
    assert.ok(rows.length >= 2);
    await page.focus('#p-search');
    for (const [i, key] of [[0, 'Enter'], [1, 'Space']]) {
      await page.fill('#p-written', '');
      await page.fill('#p-narration', '');
      await page.focus(i === 0 ? '#p-search' : '#p-table .prow');
      await page.keyboard.press('Tab');
      const f = await focused(page);
      assert.deepEqual([f.tag, f.cls], ['BUTTON', 'prow']);
      assert.equal(f.text, `${rows[i][0]}→${rows[i][1]}`);
      await page.keyboard.press(key);
      assert.equal(await page.inputValue('#p-written'), rows[i][0]);
      assert.equal(await page.inputValue('#p-narration'), rows[i][1]);
    }
  });

  it('shows a tooltip on keyboard focus and closes it on Escape', async () => {
    await page.focus('#p-reason');
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'p-clear');
    await page.waitForSelector('#tooltip:not([hidden])');
    assert.equal(await page.textContent('#tooltip'), 'Empty the three fields');
    const [tipBox, btnBox] = [await page.locator('#tooltip').boundingBox(), await page.locator('#p-clear').boundingBox()];
    const overlaps = tipBox.x < btnBox.x + btnBox.width && tipBox.x + tipBox.width > btnBox.x &&
      tipBox.y < btnBox.y + btnBox.height && tipBox.y + tipBox.height > btnBox.y;
    assert.equal(overlaps, false, 'the tooltip does not cover its button');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tooltip[hidden]', { state: 'attached' });
    assert.equal((await focused(page)).id, 'p-clear');
    await page.keyboard.press('Tab');
    await page.waitForSelector('#tooltip:not([hidden])');
    assert.match(await page.textContent('#tooltip'), /^Add the entry to the kestrum pronunciation skill/);
  });

  it('draws a focus ring of at least 3:1 on every control reached by Tab, in both schemes', async () => {
    for (const scheme of SCHEMES) {
      await page.emulateMedia({ colorScheme: scheme });
      // From the first control of the page onwards, until Tab comes round again.
      await page.focus('#info-btn');
      const seen = new Set();
      const weak = [];
      for (let i = 0; i < 80; i++) {
        if (i > 0) await page.keyboard.press('Tab');
        await settle(page);
        const ring = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const key = el.id || `${el.closest('[data-id]') ? el.closest('[data-id]').getAttribute('data-id') : ''}` +
            `/${el.getAttribute('data-act') || el.getAttribute('data-i') || el.className}`;
          const rgba = (s) => {
            const m = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(s);
            return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : [0, 0, 0, 0];
          };
          // What the ring is drawn on: the ancestors' background colours, composited from the page up.
          const layers = [];
          for (let n = el.parentElement; n; n = n.parentElement) layers.push(rgba(getComputedStyle(n).backgroundColor));
          let under = [255, 255, 255];
          for (const [r, g, b, a] of layers.reverse()) under = [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
          const cs = getComputedStyle(el);
          const [r, g, b, a] = rgba(cs.outlineColor);
          const ring = [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
          const lum = (c) => {
            const [R, G, B] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
            return 0.2126 * R + 0.7152 * G + 0.0722 * B;
          };
          const [hi, lo] = [lum(ring), lum(under)].sort((x, y) => y - x);
          const width = cs.outlineStyle === 'none' ? 0 : parseFloat(cs.outlineWidth);
          return { key, ratio: (hi + 0.05) / (lo + 0.05), width };
        });
        if (!ring || seen.has(ring.key)) break;
        seen.add(ring.key);
        if (ring.width < 2 || ring.ratio < 3) weak.push(`${ring.key}: ${ring.width}px at ${ring.ratio.toFixed(2)}:1`);
      }
      assert.ok(seen.size > 15, `${scheme}: only ${seen.size} controls reached`);
      assert.deepEqual(weak, [], `${scheme} scheme`);
    }
    await page.emulateMedia({ colorScheme: 'dark' });
  });

  it('keeps every text field at 14 px or more and moves nothing under reduced motion', async () => {
    const small = await page.$$eval('input, select, textarea', (els) =>
      els.filter((el) => el.type !== 'range' && parseFloat(getComputedStyle(el).fontSize) < 14).map((el) => el.id));
    assert.deepEqual(small, []);

    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.fill('#text', ' ');
    await page.press('#text', 'Enter'); // a toast appears
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    const moving = await page.evaluate(() => {
      const MOVES = /^(all|transform|translate|scale|rotate|left|right|top|bottom|inset|margin.*|width|height)$/;
      const found = [];
      for (const el of [document.documentElement, ...document.querySelectorAll('*')]) {
        const cs = getComputedStyle(el);
        const props = cs.transitionProperty.split(', ');
        const secs = cs.transitionDuration.split(', ').map(parseFloat);
        props.forEach((p, i) => { if (MOVES.test(p) && secs[i % secs.length] > 0) found.push(`${el.id || el.className}: ${p}`); });
        if (cs.animationName !== 'none' && parseFloat(cs.animationDuration) > 0) found.push(`${el.id || el.className}: animation`);
      }
      return found;
    });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(moving, []);
  });
});
