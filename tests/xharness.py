"""Drives the toolkit's programs on a private virtual X server (the display
fixtures of shared_fixtures.py give one to a test).

Every window of the toolkit has the same title, so each test that looks a
window up gets an X server of its own; nothing here sleeps blindly: it waits
for a line, a mapped window or the expected pixels, each with a deadline.
"""

import os
import pty
import queue
import subprocess
import threading
import time

DEADLINE = 60.0  # seconds; generous, for a loaded machine


class VirtualDisplay:
    """An Xvfb server on a display number it picks itself (-displayfd)."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number)
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait()

    def environment(self, extra_env):
        """This display's environment with `extra_env` on top; a value of None unsets."""
        env = dict(self.env, **(extra_env or {}))
        return {k: v for k, v in env.items() if v is not None}

    def run(self, args, extra_env=None, **kwargs):
        """Runs a program to its end on this display; standard input is empty unless given."""
        kwargs.setdefault("stdin", None if "input" in kwargs else subprocess.DEVNULL)
        kwargs.setdefault("timeout", DEADLINE)
        return subprocess.run(args, env=self.environment(extra_env), capture_output=True,
                              **kwargs)

    def start(self, args, extra_env=None, stdin=False):
        """Starts a program; with `stdin`, its standard input is a pipe the test writes,
        or with stdin="terminal" a pseudo-terminal (write to `terminal`)."""
        return Program(args, self.environment(extra_env), stdin)

    def find_window(self, title):
        """The id of the visible window with exactly this title, once it is mapped."""
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "^" + title + "$"],
                             env=self.env, capture_output=True, text=True, timeout=DEADLINE)
        ids = out.stdout.split()
        if not ids:
            raise AssertionError("no window titled %r" % title)
        # With no window manager GLUT's default placement is (-1, -1), one pixel
        # off the screen; a screenshot only holds what is on it.
        subprocess.run(["xdotool", "windowmove", "--sync", ids[0], "0", "0"], env=self.env,
                       check=True, timeout=DEADLINE)
        return ids[0]

    def title(self, window):
        return subprocess.run(["xdotool", "getwindowname", window], env=self.env,
                              capture_output=True, text=True, check=True).stdout.rstrip("\n")

    def screenshot(self, window):
        """(width, height, rows of (r, g, b) pixels) of the window as the server holds it."""
        ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                             env=self.env, capture_output=True, check=True,
                             timeout=DEADLINE).stdout
        return parse_ppm(ppm)

    def wait_for_pixels(self, window, check):
        """Screenshots until `check(width, height, rows)` holds; returns the last one."""
        end = time.monotonic() + DEADLINE
        while True:
            shot = self.screenshot(window)
            if check(*shot) or time.monotonic() > end:
                return shot
            time.sleep(0.05)

    def press_key(self, window, key="a"):
        """A real key press: focus the window, then type through the XTEST extension."""
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env, check=True,
                       timeout=DEADLINE)
        subprocess.run(["xdotool", "key", key], env=self.env, check=True, timeout=DEADLINE)


def parse_ppm(data):
    fields = []
    pos = 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos:pos + 3 * width * height]
    rows = [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


def colours(rows, x0, x1):
    """The distinct colours in columns x0 .. x1-1 of every row."""
    return {pixel for row in rows for pixel in row[x0:x1]}


def shown_colour(rgba):
    """The 8-bit window colour GL gives a float texel: clamped to [0, 1], rounded."""
    return tuple(round(min(max(v, 0.0), 1.0) * 255) for v in rgba[:3])


def pictured_colour(rgba, values):
    """The 8-bit colour the view gives a float texel of an array of `values`, as the
    array's PNG stores it: over 0..1 when every value lies in it, else from the least
    to the greatest value."""
    low, high = min(values), max(values)
    if low >= 0 and high <= 1:
        low, high = 0.0, 1.0
    return shown_colour([(v - low) / (high - low) for v in rgba])


def close(a, b, tolerance=1):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def two_blocks(left, right):
    """A check that the window shows `left` on its left half and `right` on its right."""
    def check(width, height, rows):
        halves = colours(rows, 0, width // 2), colours(rows, width // 2, width)
        return (len(halves[0]) == 1 and len(halves[1]) == 1 and
                close(next(iter(halves[0])), left) and close(next(iter(halves[1])), right))
    return check


class Program:
    """A child program whose standard output is read line by line, with deadlines."""

    def __init__(self, args, env, stdin=False):
        self.terminal = None
        child_stdin = subprocess.PIPE if stdin else subprocess.DEVNULL
        if stdin == "terminal":
            self.terminal, child_stdin = pty.openpty()
        self.process = subprocess.Popen(args, env=env, stdin=child_stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.terminal is not None:
            os.close(child_stdin)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Pieces as they arrive, split after line feeds: a prompt has none.
        pending = b""
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.lines.put(line.decode() + "\n")
            if pending.endswith(b" "):  # a prompt waiting for input
                self.lines.put(pending.decode())
                pending = b""
        if pending:
            self.lines.put(pending.decode())
        self.lines.put(None)

    def read_until(self, ending):
        """Reads output pieces until the text so far ends with `ending`."""
        text = ""
        while not text.endswith(ending):
            text += self.next_line()
        return text

    def next_line(self):
        try:
            line = self.lines.get(timeout=DEADLINE)
        except queue.Empty:
            raise AssertionError("no output within %s s; so far: %r" % (DEADLINE, self.output))
        if line is None:
            raise AssertionError("output ended; so far: %r" % self.output)
        self.output.append(line)
        return line

    def finish(self):
        try:
            status = self.process.wait(timeout=DEADLINE)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        rest = []
        while True:
            line = self.lines.get(timeout=DEADLINE)
            if line is None:
                break
            rest.append(line)
        self.output += rest
        return status, "".join(rest)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
