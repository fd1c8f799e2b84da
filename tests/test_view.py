import os
import unittest

from xharness import VirtualDisplay, shown_colour, two_blocks

PROBE = os.environ["PROBE"]


class ViewTest(unittest.TestCase):
    def test_shows_until_a_key_twice(self):
        left, right = (0.2, 0.4, 0.6, 1.0), (1.5, 0.0, 0.8, 1.0)
        blocks = two_blocks(shown_colour(left), shown_colour(right))
        with VirtualDisplay() as x:
            program = x.start([PROBE, "view"])
            try:
                self.assertEqual(program.next_line(), "Showing texture onscreen: First view...\n")
                window = x.find_window("First view")
                width, height, rows = x.wait_for_pixels(window, blocks)
                self.assertEqual((width, height), (800, 600))
                self.assertTrue(blocks(width, height, rows), "window does not show the texels")
                x.press_key(window)
                self.assertEqual(program.next_line(), "returned 1\n")

                # A null title: a readable line, and the window keeps its title.
                self.assertEqual(program.next_line(), "Showing texture onscreen: (untitled)...\n")
                self.assertEqual(x.title(window), "First view")
                self.assertTrue(blocks(*x.wait_for_pixels(window, blocks)))
                x.press_key(window, "space")
                self.assertEqual(program.next_line(), "returned 2\n")
                status, _ = program.finish()
                self.assertEqual(status, 0)
            finally:
                program.kill()


if __name__ == "__main__":
    unittest.main()
