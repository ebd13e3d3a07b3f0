#!/usr/bin/env bash
# The main job on the local stand-ins: a speech service made of espeak-ng + lame.
set -euo pipefail
BUILD=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$root/$BUILD/plim-tts"
STANDIN="$root/$BUILD/tools/speech-standin"

work=$(mktemp -d /tmp/plim-demo-XXXXXX)
standin_pid=""
cleanup() {
  # Browsers the workspace and desktop stand-ins opened are ended by their pids.
  if [ -n "${PLIM_STANDIN_DIR:-}" ]; then "$root/$BUILD/tools/bin/plim-desktop" standin_close_all || true; fi
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Start the stand-in on a free loopback port and read the port it reports.
"$STANDIN" > "$work/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/standin.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.out")
[ -n "$url" ] || { echo "demo: the speech stand-in did not start" >&2; cat "$work/standin.out" >&2; exit 1; }
export PLIM_TTS_API="$url"
export HOME="$work/home"
mkdir -p "$HOME"
# The Wendral workspace and the desktop application, stood in for by real
# (headless without a display) Chromium tabs and windows.
export PATH="$root/$BUILD/tools/bin:$PATH"
export PLIM_STANDIN_DIR="$work/standin"
cd "$work"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step plim-tts config --show
"$BIN" config --show
step plim-tts health
"$BIN" health
step plim-tts voices
"$BIN" voices

# Speak a sentence into an MP3 (with its sidecar), then import that file into
# the clip history.
step plim-tts say "Build finished. All tests are green." --out done.mp3 --thread demo
"$BIN" say "Build finished. All tests are green." --out done.mp3 --thread demo
step ls -l done.mp3 done.json
ls -l done.mp3 done.json
step cat done.json
cat done.json; echo
step plim-tts push done.mp3
"$BIN" push done.mp3

source "$root/scripts/demo-playground.sh"
