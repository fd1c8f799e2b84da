#!/usr/bin/env bash
# Sets up, builds and runs the benchmark: the table on standard output,
# progress on standard error, and BUILD/bench.csv and BUILD/bench.png. Under a
# virtual X server when DISPLAY is unset (the GLUT window's start-up is one of
# the rows). BUILD is build/, or $GPGPU_BUILD. Extra arguments go to
# bench/report.py: --smoke (tiny sizes, once), --csv FILE, --png FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${GPGPU_BUILD:-build}
scripts/setup.sh
scripts/build.sh "$build" >/dev/null
. scripts/display.sh
ensure_display
/usr/bin/python3 bench/report.py "$build" "$@"
