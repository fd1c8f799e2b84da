"""The demo end to end: the real binary on a virtual display, a real key."""

import os
import re
import signal
import subprocess

import pytest

from xharness import shown_colour, two_blocks

DEMO = os.environ["DEMO"]
TABLE = [  # c, a, b as the demo prints them
    ("0.795", "0.295", "1.03"), ("0.99", "0.49", "0.805"), ("1.125", "0.625", "0.52"),
    ("0.72", "0.22", "0.295"), ("0.855", "0.355", "0.97"), ("1.53", "1.03", "0.745"),
    ("0.705", "0.205", "0.46"), ("1.26", "0.76", "0.235"),
]
TIMING = re.compile(r"(\d+\.\d{3}) ms to draw 2x1 pixels: (\d+\.\d{2}) ns/pixel; "
                    r"(\d+\.\d{2}) Gpixels/second\n")


def test_prints_times_shows_and_ends_on_a_key(own_display):
    x = own_display
    demo = x.start([DEMO])
    try:
        timing = TIMING.fullmatch(demo.next_line())
        assert timing, demo.output
        ms, ns, gpixels = map(float, timing.groups())
        assert ms > 0
        # ns/pixel is the pass time over two pixels; Gpixels/s its inverse (each
        # figure was rounded on printing).
        assert abs(ns - ms * 1e6 / 2) <= 0.0005 * 1e6 / 2 + 0.005
        assert abs(gpixels - 1 / ns) <= 0.005 + 1e-9

        for c, a, b in TABLE:
            assert demo.next_line() == "c=%s from a=%s and b=%s\n" % (c, a, b)
        assert demo.next_line() == "Showing texture onscreen: Computed Cgpu array...\n"

        c = [float(row[0]) for row in TABLE]
        blocks = two_blocks(shown_colour(c[0:4]), shown_colour(c[4:8]))
        window = x.find_window("Computed Cgpu array")
        shot = x.wait_for_pixels(window, blocks)
        assert shot[:2] == (800, 600)
        assert blocks(*shot), "the window does not show Cgpu's two texels"

        x.press_key(window)
        status, rest = demo.finish()
        assert status == 0
        assert rest == ""
    finally:
        demo.kill()


# A full device, and a closed pipe with SIGPIPE ignored (as some shells run programs).
@pytest.mark.parametrize("name", ["/dev/full", "closed pipe"])
def test_output_that_cannot_be_written_is_a_failure(own_display, name):
    x = own_display
    if name == "/dev/full":
        out, reader = open("/dev/full", "wb"), None
    else:
        reader, writer = os.pipe()
        os.close(reader)
        out, reader = os.fdopen(writer, "wb"), None
    demo = subprocess.Popen(
        [DEMO], env=x.env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    out.close()
    try:
        x.press_key(x.find_window("Computed Cgpu array"))
        _, err = demo.communicate(timeout=60)
        assert demo.returncode == 1
        assert re.search(r"^gpgpu-demo: cannot write standard output \([^\n]+\)\n$",
                         err.decode())
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
