#!/usr/bin/env bash
# The whole road of a spoken clip on local stand-ins: a speech service made of
# espeak-ng + lame, and plim-desktop/plim-cli stand-ins that open the player
# page in a real Chromium (headless without a display, autoplay allowed), so
# the clip really plays and the player confirms it.
set -euo pipefail
BUILD=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/standin.sh"
BIN="$root/$BUILD/plim-tts"
STANDIN="$root/$BUILD/tools/speech-standin"
TOOLS_BIN="$root/$BUILD/tools/bin"
started=$(date +%s)

work=$(mktemp -d /tmp/plim-demo-XXXXXX)
standin_pid=""

# Ends what the demo started, each by its pid: the drainer (named in its lock,
# stop_drainer), the stand-in browsers (plim-desktop ends each by the pid it
# recorded), and the speech stand-in.
cleanup() {
  set +e
  [ -n "${HOME:-}" ] && stop_drainer
  [ -x "$TOOLS_BIN/plim-desktop" ] && "$TOOLS_BIN/plim-desktop" standin_close_all >/dev/null 2>&1
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Said before HOME moves: a sound server is found through the caller's session,
# and a browser window through the X authority file in the caller's home.
playback=$(describe_playback)
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi

# Everything the demo touches lives under $work; editor settings from the
# calling shell would send the page elsewhere.
export HOME="$work/home"
export PLIM_STANDIN_DIR="$work/standin"
export PATH="$TOOLS_BIN:$PATH"
unset VSCODE_PROXY_URI VSCODE_IPC_HOOK_CLI PLIM_TTS_SURFACE PLIM_TTS_KEEP_OPEN PLIM_TTS_NO_HINTS
mkdir -p "$HOME"
cd "$work"

start_speech_standin "$STANDIN" "$work" demo

printf '\n%s\n' "$playback"

# Each step prints the command as one would type it (quoted where the shell
# needs it, paths relative to the demo's directory) and runs exactly that.
shown() {
  local out="" a
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then out+=" $a"; else out+=" '${a//\'/\'\\\'\'}'"; fi
  done
  printf '%s' "${out# }"
}
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() {
  step "plim-tts $(shown "$@")"
  "$BIN" "$@"
}

run config --show
run health
run voices

# Speak a sentence into an MP3 (with its sidecar), then import that file into
# the clip history.
run say "Build finished. All tests are green." --out done.mp3 --thread demo
step ls -l done.mp3 done.json
ls -l done.mp3 done.json
step cat done.json
cat done.json; echo
run push done.mp3

source "$root/scripts/demo-playground.sh"

# The shared player: the clip is queued, a drainer starts, plim-desktop opens
# the page in a browser window (the kite surface), the page plays the clip and
# reports back, and --confirm blocks until the player vouches for it.
sentence="Hello! Your build is done, and I am reading this to you through the shared player."
run say "$sentence" --out hello.mp3 --play --confirm --surface kite --thread demo
run status
run check hello.mp3
run check hello.mp3 --json

# Taking a clip back: a long clip holds the player while a second one waits;
# cancel removes the waiting one, and check then says it was cancelled.
long="This longer clip holds the shared player for a while, so that the next one has to wait behind it."
"$BIN" say "$long" --out long.mp3 --play --surface kite --thread demo 2>/dev/null
"$BIN" say "Never mind, this one is taken back." --out oops.mp3 --play --surface kite --thread demo 2>/dev/null
run cancel oops.mp3
run check oops.mp3 || true

printf '\n%s\n' "$playback"
printf 'demo finished in %ss\n' "$(( $(date +%s) - started ))"
