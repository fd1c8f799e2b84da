import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import gpgpu

# The fixtures the toolkit's Python tests share (tests/shared_fixtures.py): the
# headless environment and the virtual X displays.
SOURCE_DIR = os.environ.get("GPGPU_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from shared_fixtures import headless, own_display  # noqa: E402,F401

# An awkward size: sides that are neither powers of two nor equal.
H, W = 5, 7


def pytest_configure(config):
    # The runs on the other GL APIs and renderers leave these out (-m).
    config.addinivalue_line(
        "markers", "window: opens the GLUT window, whose GL is the compatibility profile "
        "whatever the API asked for")
    config.addinivalue_line(
        "markers", "heavy: thousands of passes or calls, or tens of millions of floats: "
        "minutes on a renderer that interprets shaders on one thread (softpipe)")


def pytest_sessionstart():
    # A run meant for one renderer (GPGPU_TEST_RENDERER: the start of its
    # GL_RENDERER) is skipped, not passed, where that renderer does not
    # start: CTest reads 77 as skipped. Asked in a child, so that this
    # process starts its tests with no GL context made.
    wanted = os.environ.get("GPGPU_TEST_RENDERER")
    if not wanted:
        return
    asked = subprocess.run([sys.executable, "-c", "import gpgpu; print(gpgpu.Context().renderer)"],
                           capture_output=True, text=True)
    lines = (asked.stdout if asked.returncode == 0 else asked.stderr).strip().splitlines()
    given = lines[-1] if lines else "nothing (status %d)" % asked.returncode
    if asked.returncode != 0 or not given.startswith(wanted):
        pytest.exit("skipped: GPGPU_TEST_RENDERER asks for %s; this machine gives %s"
                    % (wanted, given), returncode=77)


@pytest.fixture(scope="module")
def ctx():
    """One context for the tests of a module; dropped at its end, so the next
    module (and the lifetime tests) start with no GL context alive."""
    context = gpgpu.Context()
    yield context
    context.close()
    del context
    gc.collect()


def integers(shape, seed, low=-50, high=50):
    """Small whole numbers as float32, which every kernel here adds and
    multiplies exactly, so GPU and NumPy results compare with ==."""
    return np.random.default_rng(seed).integers(low, high, shape).astype(np.float32)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
