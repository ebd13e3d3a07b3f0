# Sourced by the scripts that need a local speech service.
#
#   start_speech_standin <speech-standin binary> <work dir> <who>
#
# Starts the stand-in in the background on a free loopback port (its output in
# <work dir>/standin.out), sets `standin_pid` at once, so the caller's clean-up
# can end it by pid whatever happens next, then waits for the address it
# reports and exports it as PLIM_TTS_API. Exits with a message naming <who>
# when it does not come up.
start_speech_standin() {
  local bin=$1 work=$2 who=$3
  "$bin" > "$work/standin.out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/standin.out" 2>/dev/null && break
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
