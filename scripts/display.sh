# Sourced by the other scripts. With no DISPLAY, starts one virtual X server
# for the rest of the script and stops it when the script ends.
ensure_display() {
  if [ -n "${DISPLAY:-}" ]; then
    return 0
  fi
  local fifo number
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  # -displayfd: Xvfb picks a free display and writes its number once it is ready.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r number <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$number" ]; then
    echo "could not start the virtual X server (Xvfb)" >&2
    return 1
  fi
  export DISPLAY=":$number"
  trap 'kill "$XVFB_PID" 2>/dev/null' EXIT
  echo "using a virtual X server on DISPLAY=$DISPLAY" >&2
}
