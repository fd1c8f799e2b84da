import os

from xharness import pictured_colour, two_blocks

PROBE = os.environ["PROBE"]


def test_shows_until_a_key_twice(own_display):
    x = own_display
    left, right = (0.2, 0.4, 0.6, 1.0), (1.5, 0.0, 0.8, 1.0)
    # The view draws the array's picture: values that leave 0..1 span its bytes
    # from their least to their greatest, as the PNG of the array does.
    blocks = two_blocks(pictured_colour(left, left + right), pictured_colour(right, left + right))
    program = x.start([PROBE, "view"])
    try:
        assert program.next_line() == "Showing texture onscreen: First view...\n"
        window = x.find_window("First view")
        width, height, rows = x.wait_for_pixels(window, blocks)
        assert (width, height) == (800, 600)
        assert blocks(width, height, rows), "window does not show the texels"
        x.press_key(window)
        assert program.next_line() == "returned 1\n"

        # A null title: a readable line, and the window keeps its title.
        assert program.next_line() == "Showing texture onscreen: (untitled)...\n"
        assert x.title(window) == "First view"
        assert blocks(*x.wait_for_pixels(window, blocks))
        x.press_key(window, "space")
        assert program.next_line() == "returned 2\n"
        status, _ = program.finish()
        assert status == 0
    finally:
        program.kill()

