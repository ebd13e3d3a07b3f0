'use strict';
// The attackers that are not another web site: a second user of this machine
// (`nobody`, become with setpriv, which only root may do) and another machine
// (a network namespace of the test's own, joined to ours by a veth pair).
const { execFile, execFileSync } = require('node:child_process');

const OTHER_UID = 65534;
const NOT_ROOT = 'needs root: to act as a second local user and to make a network namespace';
const CURL_BOUND_S = 10;

const isRoot = () => process.getuid && process.getuid() === 0;

function run(file, args) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: (CURL_BOUND_S + 5) * 1000 }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

// curl's answer as { status, body }; `prefix` runs it as someone else.
async function curl(prefix, url, headers = {}) {
  const args = ['curl', '-s', '--max-time', String(CURL_BOUND_S), '-o', '-', '-w', '\n%{http_code}'];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  args.push(url);
  const all = [...prefix, ...args];
  const r = await run(all[0], all.slice(1));
  const nl = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(nl + 1)) || 0, body: r.stdout.slice(0, Math.max(nl, 0)) };
}

const AS_OTHER_USER = ['setpriv', `--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups'];

function curlAsOtherUser(url, headers) { return curl(AS_OTHER_USER, url, headers); }

// Another machine: the namespace's address is `peer`, ours on the link `host`.
function makeNetns() {
  const tag = `plim${process.pid % 100000}`;
  const net = `10.231.${process.pid % 250}`;
  const ns = { name: tag, host: `${net}.1`, peer: `${net}.2` };
  const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });
  try {
    ip('netns', 'add', ns.name);
    ip('link', 'add', `${tag}h`, 'type', 'veth', 'peer', 'name', `${tag}n`);
    ip('link', 'set', `${tag}n`, 'netns', ns.name);
    ip('addr', 'add', `${ns.host}/30`, 'dev', `${tag}h`);
    ip('link', 'set', `${tag}h`, 'up');
    ip('netns', 'exec', ns.name, 'ip', 'addr', 'add', `${ns.peer}/30`, 'dev', `${tag}n`);
    ip('netns', 'exec', ns.name, 'ip', 'link', 'set', `${tag}n`, 'up');
    ip('netns', 'exec', ns.name, 'ip', 'link', 'set', 'lo', 'up');
  } catch (e) {
    removeNetns(ns);
    throw e;
  }
  ns.curl = (url, headers) => curl(['ip', 'netns', 'exec', ns.name], url, headers);
  return ns;
}

function removeNetns(ns) {
  // Deleting the namespace takes its end of the pair, and with it ours.
  try { execFileSync('ip', ['link', 'del', `${ns.name}h`], { stdio: 'ignore' }); } catch (_) { /* gone */ }
  try { execFileSync('ip', ['netns', 'del', ns.name], { stdio: 'ignore' }); } catch (_) { /* gone */ }
}

module.exports = { isRoot, NOT_ROOT, curlAsOtherUser, makeNetns, removeNetns };
