#!/usr/bin/env bash
# Builds the library for the browser: Emscripten (Debian's emscripten,
# offline) compiles the rules, the GL layer on WebGL 2, the library and the
# JavaScript binding in build-web/ (or the folder given first), and puts the
# module in web/dist/ (or the folder given second): gpgpu_wasm.mjs and
# gpgpu_wasm.wasm, which web/gpgpu.js loads from dist/ beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-web}
dist=${2:-web/dist}
# Debian's emscripten runs its JavaScript tools on Node, which finds
# Debian's acorn only here; -sENVIRONMENT=web keeps it from asking for more.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
if ! command -v emcmake >/dev/null; then
  echo "web: emcmake is missing (install Debian's emscripten: scripts/setup.sh)" >&2
  exit 1
fi
emcmake cmake -S web -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"
mkdir -p "$dist"
cp "$dir"/gpgpu_wasm.mjs "$dir"/gpgpu_wasm.wasm "$dist"/
