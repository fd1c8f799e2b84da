#!/usr/bin/env bash
# Sets up the machine, builds and runs the demo. With a display, press a key in
# the window to end it. With none, the demo runs on a virtual X server: once
# its view is up a screenshot is saved and a key is sent, and the demo's own
# exit status is passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null

if [ -n "${DISPLAY:-}" ]; then
  exec build/gpgpu-demo
fi

. scripts/display.sh
ensure_display
screenshot=$PWD/build/demo-screenshot.png
build/gpgpu-demo &
demo=$!
# Waits until the view's window is mapped; bounded so a demo that died early
# cannot hang the script.
if window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Computed Cgpu array$' | head -n 1) &&
   [ -n "$window" ]; then
  xdotool windowmove --sync "$window" 0 0   # fully on screen: no window manager places it
  # Until the moved window is redrawn (its two result blocks), for up to 10 s.
  for _ in $(seq 100); do
    import -window "$window" "$screenshot"
    [ "$(identify -format %k "$screenshot")" -ge 2 ] && break
    sleep 0.1
  done
  echo "screenshot of the demo's window: $screenshot" >&2
  xdotool windowfocus --sync "$window" key a
fi
status=0
wait "$demo" || status=$?
exit "$status"
