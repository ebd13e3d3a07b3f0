#!/usr/bin/env bash
# A shell set up to use the tool for real on this machine: the speech stand-in
# as the service on a fixed port (SPEECH_PORT, default 8796), the built program
# and the plim-cli/plim-desktop stand-ins first on PATH, clips played in a
# browser window (the kite surface). Clips and the event log are your own
# (~/.plim/tts). Leaving the shell stops the stand-in, the player it started
# and the browsers they opened.
set -euo pipefail
BUILD=${1:-build}
SPEECH_PORT=${SPEECH_PORT:-8796}
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/standin.sh"
STANDIN="$root/$BUILD/tools/speech-standin"
TOOLS_BIN="$root/$BUILD/tools/bin"

work=$(mktemp -d /tmp/plim-run-XXXXXX)
standin_pid=""
cleanup() {
  set +e
  stop_drainer
  "$TOOLS_BIN/plim-desktop" standin_close_all >/dev/null 2>&1
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_speech_standin "$STANDIN" "$work" "make run" "$SPEECH_PORT"
export PATH="$root/$BUILD:$TOOLS_BIN:$PATH"
export PLIM_TTS_SURFACE=kite
# The stand-in browsers are this session's: not an editor's proxy or tabs.
unset VSCODE_PROXY_URI VSCODE_IPC_HOOK_CLI

cat <<EOT
plim-tts is ready in this shell; type exit (or Ctrl-D) to stop the stand-ins.
  speech service: $PLIM_TTS_API (the local stand-in; PLIM_TTS_API is set)
  play surface:   kite, a stand-in browser window (PLIM_TTS_SURFACE is set)
  $(describe_playback)
Try:
  plim-tts say "Hello, this is my first clip." --out first.mp3 --play --confirm
EOT
set +e
"${SHELL:-bash}"
