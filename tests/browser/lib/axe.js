'use strict';
// Accessibility checks with axe-core, run inside the page under test. Only
// findings of impact serious or critical fail a test; the rest are printed so
// they stay visible.
const fs = require('node:fs');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const FAILING = new Set(['serious', 'critical']);

// Runs axe on `page` (the whole document, WCAG 2.x A/AA and best practice)
// and resolves to its violations, each { id, impact, help, targets }.
// `page.evaluate` counts as a user gesture; call this only where one is harmless.
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(AXE_SOURCE);
  }
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
      resultTypes: ['violations'],
    }));
  return result.violations.map((v) => ({
    id: v.id,
    impact: v.impact,
    help: v.help,
    targets: v.nodes.map((n) => `${n.target.join(' ')}${n.failureSummary ? ` (${n.failureSummary.split('\n').slice(1).join('; ').trim()})` : ''}`),
  }));
}

// Fails with every serious or critical finding listed; `state` names the page
// state checked, for the message.
async function assertAccessible(page, state) {
  const found = await axeViolations(page);
  const minor = found.filter((v) => !FAILING.has(v.impact));
  for (const v of minor) console.log(`axe (${state}): ${v.impact} ${v.id}: ${v.help} — ${v.targets.join(', ')}`);
  const failing = found.filter((v) => FAILING.has(v.impact));
  if (failing.length) {
    const lines = failing.map((v) => `  ${v.impact} ${v.id}: ${v.help}\n    ${v.targets.join('\n    ')}`);
    throw new Error(`axe found ${failing.length} serious or critical violation(s) on ${state}:\n${lines.join('\n')}`);
  }
}

module.exports = { axeViolations, assertAccessible };
