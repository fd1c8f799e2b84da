#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test with CTest: first the plain
# build, then the whole suite again built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Runs under a virtual X server when DISPLAY is unset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/display.sh
ensure_display

scripts/build.sh build
scripts/build.sh build-asan -DGPGPU_SANITIZE=ON

echo "== the suite, plain build"
(cd build && ctest -j "$(nproc)" --output-on-failure)
echo "== the suite again, with AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ctest -j "$(nproc)" --output-on-failure)
