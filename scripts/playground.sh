#!/usr/bin/env bash
# The Playground against the local speech stand-in, in the foreground until
# interrupted. Clips go to a throwaway HOME, not yours. PORT picks the port.
set -euo pipefail
BUILD=${1:-build}
PORT=${PORT:-8795}
root="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$root/$BUILD/plim-tts"
STANDIN="$root/$BUILD/tools/speech-standin"

work=$(mktemp -d /tmp/plim-playground-XXXXXX)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$STANDIN" > "$work/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.out")
[ -n "$url" ] || { echo "playground: the speech stand-in did not start" >&2; cat "$work/standin.out" >&2; exit 1; }
export PLIM_TTS_API="$url"
export HOME="$work/home"
mkdir -p "$HOME"

echo "Playground on the speech stand-in ($url); open http://127.0.0.1:$PORT/ — Ctrl-C to stop"
"$BIN" serve --no-tab --port "$PORT"
