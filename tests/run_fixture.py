"""What every driver of gpgpu-run shares: RunFixture (a scratch folder, gpgpu-run run
headless, over the shared display fixture), the kernels several of them run and their
NumPy helpers."""

import functools
import os
import shutil
import stat
import subprocess
import tempfile

import numpy as np
import pytest

from headless import headless_env, headless_overlay

RUN = os.environ["GPGPU_RUN"]
EARLIER = b"earlier"


class RunFixture:
    """A scratch folder and gpgpu-run, run headless; a test class's base."""

    @pytest.fixture(autouse=True)
    def scratch(self, display, request):
        """The class's display as self.x, a scratch folder for each test as self.dir."""
        self.x = display
        self.dir = tempfile.mkdtemp()
        request.addfinalizer(functools.partial(shutil.rmtree, self.dir))
        self.request = request

    def path(self, name):
        return os.path.join(self.dir, name)

    def save(self, name, array):
        np.save(self.path(name), array)
        return self.path(name)

    def earlier_output(self):
        """An existing output file holding EARLIER, which a failed run must leave as it is."""
        out = self.path("existing.npy")
        with open(out, "wb") as f:
            f.write(EARLIER)
        return out

    def assert_untouched(self, out):
        with open(out, "rb") as f:
            assert f.read() == EARLIER

    def assert_no_temporary(self):
        assert not [n for n in os.listdir(self.dir) if n.startswith(".")]

    def files_now(self):
        """Every file and link under the scratch folder as it stands (without reading
        them: one is a sparse 64 GiB): a refused run must leave each one as it was."""
        found = {}
        for root, folders, names in os.walk(self.dir):
            for name in names + [f for f in folders if os.path.islink(os.path.join(root, f))]:
                path = os.path.join(root, name)
                info = os.lstat(path)
                found[path] = (info.st_ino, info.st_mode, info.st_uid, info.st_gid, info.st_size,
                               info.st_mtime_ns,
                               os.readlink(path) if stat.S_ISLNK(info.st_mode) else None)
        return found

    def run_tool(self, *args, env=None, **kwargs):
        """Runs gpgpu-run headless, with no X server to reach, unless `env` gives one."""
        env = headless_overlay(**(env or {}))
        return self.x.run([RUN, *args], env, **kwargs)

    def start(self, args, **kwargs):
        """Starts a program headless; however the test ends, the program is ended and its
        pipes closed."""
        run = subprocess.Popen(args, env=headless_env(), **kwargs)
        self.request.addfinalizer(functools.partial(end_process, run))
        return run

    def ok(self, *args):
        result = self.run_tool(*args)
        assert result.returncode == 0, result.stderr.decode()
        return result


# One explicit step of heat diffusion, with the order of operations NumPy repeats below.
HEAT = """ vec4 c = texture2D(u, location);
 vec4 s = texture2D(u, location - vec2(uScale.x, 0.0)) + texture2D(u, location + vec2(uScale.x, 0.0));
 s = s + texture2D(u, location - vec2(0.0, uScale.y));
 s = s + texture2D(u, location + vec2(0.0, uScale.y));
 gl_FragColor = c + 0.2 * (s - 4.0 * c);
"""

# Conway's Life on the red channel; the edges clamp, so cells stay off them.
LIFE = """ float n = 0.0;
 for (int dy = -1; dy <= 1; dy++)
  for (int dx = -1; dx <= 1; dx++)
   if (dx != 0 || dy != 0) n += texture2D(g, location + vec2(float(dx), float(dy)) * gScale).r;
 float alive = texture2D(g, location).r;
 float next = (n == 3.0 || (alive == 1.0 && n == 2.0)) ? 1.0 : 0.0;
 gl_FragColor = vec4(next, next, next, 1.0);
"""
GLIDER = [(0, 1), (1, 2), (2, 0), (2, 1), (2, 2)]  # (row, column); it moves +1, +1 every 4


def texel_passes(x, step, passes):
    """`passes` of `step` over the texels (rows of 4) of the one-dimensional x, its
    padding zeros before each pass, as the GPU's grid holds it."""
    grid = np.zeros(-(-len(x) // 4) * 4, np.float32)
    grid[:len(x)] = x
    for _ in range(passes):
        grid = step(grid.reshape(-1, 4)).astype(np.float32).reshape(-1)
        grid[len(x):] = 0
    return grid[:len(x)]


def end_process(run):
    """Kills `run` if it still runs, waits for it and closes its pipes."""
    if run.poll() is None:
        run.kill()
    run.wait()
    for pipe in (run.stdin, run.stdout, run.stderr):
        if pipe:
            pipe.close()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def glider_at(row, column, size=16):
    cells = np.zeros((size, size, 4), np.float32)
    for r, c in GLIDER:
        cells[(row + r) % size, (column + c) % size] = 1
    return cells


def cases(names, rows):
    """pytest.mark.parametrize over a table whose first column names each case."""
    return pytest.mark.parametrize(names, rows, ids=[str(row[0]) for row in rows])
