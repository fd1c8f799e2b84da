#!/usr/bin/env bash
# Builds the API reference of a build folder (default build/) into its
# docs/html: the Python package's from its docstrings (Sphinx, over the
# package as the build lays it out in python/), with the C++ library's in
# docs/html/cpp from the comments of the public headers (Doxygen). Then it
# checks the compiled core's type stubs against the built module (mypy's
# stubtest). Any warning fails the run: a docstring or header comment that
# no longer parses, a reference to a name that is gone, a stub that no
# longer matches the binding.
#
# Usage: scripts/docs.sh [BUILD]
# Needs doxygen, python3-sphinx and mypy (scripts/setup.sh installs them) and
# the build's Python module (cmake --build BUILD --target gpgpu_core).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build}
fail() { echo "docs: $*" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is no configured build folder"
build=$(cd "$build" && pwd)
compgen -G "$build/python/gpgpu/_core.*" >/dev/null ||
  fail "$build has no Python module: cmake --build $build --target gpgpu_core"
[ -d "$build/include/gpgpu" ] || fail "$build has no include/gpgpu folder"
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3  # Debian's, with numpy and Sphinx
command -v doxygen >/dev/null || fail "no doxygen (apt-get install doxygen)"
"$python" -c 'import sphinx' 2>/dev/null || fail "no Sphinx for $python (apt-get install python3-sphinx)"
"$python" -c 'import mypy.stubtest' 2>/dev/null || fail "no mypy for $python (apt-get install mypy)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "$build/CMakeCache.txt names no project version"

out=$build/docs
rm -rf "$out"
mkdir -p "$out/html"
# What the toolkit's own programs would otherwise let through.
unset PYTHONPATH PYTHONHOME DISPLAY

echo "== C++ reference (Doxygen): $out/html/cpp/index.html"
# Doxygen does not fail when its input filter does, so anything it writes
# to standard error fails the run too.
if ! GPGPU_SOURCE_DIR=$source_dir GPGPU_INCLUDE_DIR=$build/include GPGPU_DOCS_DIR=$out \
     GPGPU_VERSION=$version doxygen docs/api/Doxyfile >"$out/doxygen.log" 2>"$out/doxygen-warnings.log" ||
   [ -s "$out/doxygen-warnings.log" ]; then
  cat "$out/doxygen-warnings.log" >&2
  fail "Doxygen warned (the header comments above, through docs/api/doxygen_filter.py)"
fi

echo "== Python reference (Sphinx): $out/html/index.html"
PYTHONPATH=$build/python "$python" -m sphinx -W --keep-going -q -b html \
  -d "$out/doctrees" docs/api "$out/html" || fail "Sphinx warned (the docstrings above)"

echo "== type stubs (stubtest): python/gpgpu/_core.pyi against $build/python/gpgpu"
# The source tree's stubs (MYPYPATH) against the build's module (PYTHONPATH);
# mypy's cache in the output, not in the source tree.
printf '[mypy]\ncache_dir = %s\n' "$out/mypy-cache" >"$out/mypy.ini"
MYPYPATH=$source_dir/python PYTHONPATH=$build/python \
  "$python" -m mypy.stubtest gpgpu._core --mypy-config-file "$out/mypy.ini" \
  --allowlist docs/api/stubtest-allowlist.txt ||
  fail "python/gpgpu/_core.pyi does not match the module python/core.cpp builds"
