#!/usr/bin/env bash
# Builds and runs the benchmark: the table on standard output, progress on
# standard error, build/bench.csv and build/bench.png. Under a virtual X server
# when DISPLAY is unset. Extra arguments go to the benchmark (e.g. --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
. scripts/display.sh
ensure_display
build/bench/gpgpu-bench --csv build/bench.csv --png build/bench.png "$@"
