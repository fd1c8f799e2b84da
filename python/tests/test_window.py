"""Context(window=True).show in a process of its own (a window and a headless
context cannot share one process), on a private virtual X server."""

import io
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

# On the path through conftest.py, with the display and headless fixtures.
from xharness import close, pictured_colour, two_blocks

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
    # Values that leave 0..1 span the picture's bytes from their least to their greatest.
    blocks = two_blocks(pictured_colour(LEFT, LEFT + RIGHT), pictured_colour(RIGHT, LEFT + RIGHT))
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


# Each case: the array's expression (rows of distinct values, so that an upside-down
# or mirrored view differs), and to_png's arguments, which show takes as well.
PICTURES = [
    ("np.linspace(-3, 40, 12, dtype=np.float32).reshape(3, 4)", {}),
    ("np.linspace(0, 1, 12, dtype=np.float32).reshape(3, 4)", {"vmin": 0.25, "vmax": 0.75}),
    ("np.linspace(0, 1, 24, dtype=np.float32).reshape(3, 4, 2)", {}),
    ("np.arange(36, dtype=np.uint8).reshape(3, 4, 3) * 7", {}),
    ("np.linspace(0, 1, 12, dtype=np.float16).reshape(3, 4)", {"cmap": "viridis"}),
    ("np.linspace(5, 6, 12, dtype=np.float32).reshape(4, 3)", {"cmap": "coolwarm"}),
]

SHOW_PICTURES = textwrap.dedent("""
    import sys
    import numpy as np
    import gpgpu
    ctx = gpgpu.Context(window=True)
    for i, (expression, kwargs) in enumerate(%r):
        a = ctx.array(eval(expression))
        sys.stdout.buffer.write(a._repr_png_(**kwargs).hex().encode() + b"\\n")
        sys.stdout.flush()
        ctx.show(a, "picture %%d" %% i, **kwargs)
""" % (PICTURES,))


def picture_check(picture):
    """A check that the window shows `picture` (rows of RGB), each pixel a block of the
    window: row 0 at the top, sampled at each block's centre."""
    rows, columns = len(picture), len(picture[0])

    def check(width, height, shot):
        return all(close(shot[int((i + 0.5) * height / rows)][int((j + 0.5) * width / columns)],
                         picture[i][j])
                   for i in range(rows) for j in range(columns))
    return check


def test_show_draws_what_to_png_writes(own_display):
    x = own_display
    program = x.start([sys.executable, "-c", SHOW_PICTURES])
    try:
        for i, (expression, kwargs) in enumerate(PICTURES):
            png = bytes.fromhex(program.next_line().strip())
            with Image.open(io.BytesIO(png)) as decoded:
                # The window composites no alpha: grey and alpha shows its grey.
                picture = np.asarray(decoded.convert("L" if decoded.mode == "LA" else "RGB")
                                     .convert("RGB")).tolist()
            assert len(picture) == eval(expression).shape[0]
            assert program.next_line() == "Showing texture onscreen: picture %d...\n" % i
            window = x.find_window("picture %d" % i)
            check = picture_check(picture)
            assert check(*x.wait_for_pixels(window, check)), (expression, kwargs)
            x.press_key(window)
        status, _ = program.finish()
        assert status == 0
    finally:
        program.kill()
