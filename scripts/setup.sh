#!/usr/bin/env bash
# Checks the Debian packages the project needs and installs the missing ones.
# As root it runs apt-get; otherwise it prints the one command that would and
# fails, so a build never starts on a half-equipped machine.
set -euo pipefail

packages=(
  g++ cmake make pkg-config # toolchain; pkg-config for the package test
  freeglut3-dev libglew-dev libx11-dev   # GLUT window, GL entry points, X queries in tests
  libegl-dev libegl-mesa0                # headless GL context
  mesa-vulkan-drivers                    # lavapipe, which zink's test runs draw on
  libpng-dev                             # the library's PNG pictures of arrays
  libgtest-dev                           # unit tests
  clang libclang-rt-14-dev               # fuzzing runtime (libFuzzer)
  libcli11-dev                           # command-line kernel runner
  xvfb xauth xdotool imagemagick         # virtual display, key presses, screenshots
  python3 python3-numpy time             # test drivers, .npy round trips, peak memory
  python3-pil                            # PNGs read back in the tests
  gnuplot-nox                            # benchmark plot
  pybind11-dev python3-dev python3-pytest  # the Python module and its tests
  python3-setuptools python3-wheel python3-venv  # pip install . (offline) and its test in a venv
  doxygen python3-sphinx python3-mypy    # API reference (scripts/docs.sh), stub check (stubtest)
  python3-dask python3-distributed       # kernels over Dask arrays, tested on a local cluster
  python3-scipy python3-skimage          # gpgpu.ndimage's references: scipy.ndimage, sample photos
  python3-moderngl python3-glcontext     # benchmark peer: moderngl on EGL (llvmpipe)
  python3-pyopencl pocl-opencl-icd       # benchmark peer: PyOpenCL on pocl's CPU device
  emscripten chromium chromium-driver    # the browser's build (scripts/web.sh) and its tests
  node-typescript                        # tsc: the JavaScript module's declarations checked
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
else
  echo "setup: missing packages; run as root:" >&2
  echo "sudo apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
