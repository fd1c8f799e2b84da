"""Context(window=True).show in a process of its own (a window and a headless
context cannot share one process), on a private virtual X server."""

import subprocess
import sys
import textwrap

import pytest

# On the path through conftest.py, with the display and headless fixtures.
from xharness import shown_colour, two_blocks

# The window's GL is the compatibility profile whatever GPGPU_GL_API says:
# these run once, not again for each API.
pytestmark = pytest.mark.window

LEFT, RIGHT = (0.2, 0.4, 0.6, 1.0), (1.5, 0.0, 0.8, 1.0)

SHOW = textwrap.dedent("""
    import numpy as np
    import gpgpu
    ctx = gpgpu.Context(window=True)
    data = np.empty((4, 8, 4), np.float32)
    data[:, :4], data[:, 4:] = %r, %r
    ctx.show(ctx.array(data), "gpgpu from Python")
    # One word: the harness takes output that ends in a space for a prompt.
    print("shown:" + str(ctx.window), flush=True)
""" % (LEFT, RIGHT))

NO_DISPLAY = textwrap.dedent("""
    import gpgpu
    try:
        gpgpu.Context(window=True)
    except gpgpu.MissingFeatureError as error:
        print("refused:", error)
    print("headless still", gpgpu.Context().window)
""")


def test_show_until_a_key(own_display):
    blocks = two_blocks(shown_colour(LEFT), shown_colour(RIGHT))
    x = own_display
    program = x.start([sys.executable, "-c", SHOW])
    try:
        assert program.next_line() == "Showing texture onscreen: gpgpu from Python...\n"
        window = x.find_window("gpgpu from Python")
        assert blocks(*x.wait_for_pixels(window, blocks)), "the window does not show the array"
        x.press_key(window)
        assert program.next_line() == "shown:True\n"
        status, _ = program.finish()
        assert status == 0
    finally:
        program.kill()


def test_window_without_a_display_raises(headless):
    done = subprocess.run([sys.executable, "-c", NO_DISPLAY], env=headless,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("refused: ") and "DISPLAY" in lines[0]
    # The library's sentence, whose way out names no front end's spelling.
    assert lines[0].endswith("; set DISPLAY to a running X server, or use a headless context")
    assert "GpuContext" not in lines[0]
    assert lines[1] == "headless still False"
