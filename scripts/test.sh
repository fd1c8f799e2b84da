#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test with CTest: first the fast
# tier (the GL-free rules, then the rest of the plain build's suite), then the
# whole suite again built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Runs under a virtual X server when DISPLAY is unset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/display.sh
ensure_display

scripts/build.sh build
echo "== the rules, which need no GL"
(cd build && ctest -L rules --output-on-failure)
echo "== the suite, plain build"
(cd build && ctest -LE rules -j "$(nproc)" --output-on-failure)

# The other build types a user makes: each builds warning-free, and its
# kernels give the suite's numbers (gl_tests, on the library as optimised).
for type in Release Debug; do
  echo "== a $type build"
  scripts/build.sh "build-$(echo "$type" | tr A-Z a-z)" -DCMAKE_BUILD_TYPE=$type \
    -DGPGPU_BUILD_PYTHON=OFF -DGPGPU_BUILD_BENCH=OFF -DGPGPU_BUILD_TOOLS=OFF -DGPGPU_BUILD_DEMO=OFF
  (cd "build-$(echo "$type" | tr A-Z a-z)" && ctest -L rules && ctest -R '^gl_tests$' --output-on-failure)
done

scripts/build.sh build-asan -DGPGPU_SANITIZE=ON
echo "== the suite again, with AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ctest -j "$(nproc)" --output-on-failure)
