import os

from xharness import shown_colour, two_blocks

PROBE = os.environ["PROBE"]


def test_shows_until_a_key_twice(own_display):
    x = own_display
    left, right = (0.2, 0.4, 0.6, 1.0), (1.5, 0.0, 0.8, 1.0)
    blocks = two_blocks(shown_colour(left), shown_colour(right))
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

