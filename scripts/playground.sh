#!/usr/bin/env bash
# The Playground against the local speech stand-in, in the foreground until
# interrupted. Clips go to a throwaway HOME, not yours. PORT picks the port.
set -euo pipefail
BUILD=${1:-build}
PORT=${PORT:-8795}
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/standin.sh"
BIN="$root/$BUILD/plim-tts"
STANDIN="$root/$BUILD/tools/speech-standin"

work=$(mktemp -d /tmp/plim-playground-XXXXXX)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_speech_standin "$STANDIN" "$work" playground
export HOME="$work/home"
mkdir -p "$HOME"

echo "Playground on the speech stand-in ($PLIM_TTS_API); open http://127.0.0.1:$PORT/ — Ctrl-C to stop"
"$BIN" serve --no-tab --port "$PORT"
