# Sourced by the scripts that need a local speech service.
#
#   start_speech_standin <speech-standin binary> <work dir> <who> [port]
#
# Starts the stand-in in the background on a loopback port (a free one unless
# given; its output in
# <work dir>/standin.out), sets `standin_pid` at once, so the caller's clean-up
# can end it by pid whatever happens next, then waits for the address it
# reports and exports it as PLIM_TTS_API. Exits with a message naming <who>
# when it does not come up.
start_speech_standin() {
  local bin=$1 work=$2 who=$3 port=${4:-0}
  "$bin" --port "$port" > "$work/standin.out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/standin.out" 2>/dev/null && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  PLIM_TTS_API=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.out")
  if [ -z "$PLIM_TTS_API" ]; then
    echo "$who: the speech stand-in did not start" >&2
    cat "$work/standin.out" >&2
    exit 1
  fi
  export PLIM_TTS_API
}

# How the stand-in browsers will play a clip here: in a window on the desktop
# (X11 or Wayland), headless into a reachable sound server (PulseAudio, or
# PipeWire through its PulseAudio side), or headless and silent.
playback_mode() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo display
  elif command -v pactl >/dev/null && timeout 3 pactl info >/dev/null 2>&1; then
    echo sound-server
  else
    echo headless
  fi
}

describe_playback() {
  case "$(playback_mode)" in
    display) echo "audible: the player opens in a browser window on your display" ;;
    sound-server) echo "audible: a headless browser plays into your sound server" ;;
    *) echo "headless: no display and no sound server here, so the clip plays silently (the player still confirms it)" ;;
  esac
}

# Ends the drainer named in $HOME's lock, if it still is one.
stop_drainer() {
  local lock="$HOME/.plim/tts/drainer.lock" pid
  [ -f "$lock" ] || return 0
  pid=$(head -n1 "$lock")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  # Only while that pid is still a drainer: a reused pid is left alone.
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -- '__drain' || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
