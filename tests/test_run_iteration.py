"""gpgpu-run's reductions and iterations against real NumPy: --reduce, heat diffusion,
Life, Jacobi to a tolerance, --reduce-every, frames and progress."""

import math
import os
import pty
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from headless import headless_env
from run_fixture import RUN, RunFixture, HEAT, LIFE, cases, texel_passes, read_bytes, glider_at

def heat_steps(u, steps):
    """The kernel's steps in float32 with the same order of operations; edges clamp."""
    u = u.astype(np.float32)
    for _ in range(steps):
        p = np.pad(u, ((1, 1), (1, 1), (0, 0)), mode="edge")
        s = p[1:-1, :-2] + p[1:-1, 2:]
        s = s + p[:-2, 1:-1]
        s = s + p[2:, 1:-1]
        u = u + np.float32(0.2) * (s - np.float32(4) * u)
    return u


# One Jacobi step of the 5-point Poisson equation (sum of the neighbours - 4 u = h2 f) on
# the inner texels; the outer ring holds the fixed boundary values.
JACOBI = """ vec4 c = texture2D(u, location);
 vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);
 bool ring = location.x < uScale.x || location.y < uScale.y
     || location.x > 1.0 - uScale.x || location.y > 1.0 - uScale.y;
 vec4 s = texture2D(u, location - dx) + texture2D(u, location + dx)
        + texture2D(u, location - dy) + texture2D(u, location + dy);
 gl_FragColor = ring ? c : 0.25 * (s - h2 * texture2D(f, location));
"""


def poisson_solution(boundary, f, h2):
    """The discrete problem JACOBI iterates, solved directly, channel by channel."""
    n = boundary.shape[0] - 2
    inner = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    index = {cell: k for k, cell in enumerate(inner)}
    a = np.zeros((n * n, n * n))
    solution = boundary.astype(np.float64).copy()
    for c in range(4):
        b = np.zeros(n * n)
        for (i, j), k in index.items():
            a[k, k] = -4
            b[k] = h2 * f[i, j, c]
            for cell in ((i - 1, j), (i + 1, j), (i, j - 1), (i, j + 1)):
                if cell in index:
                    a[k, index[cell]] = 1
                else:
                    b[k] -= boundary[cell + (c,)]
        solution[1:-1, 1:-1, c] = np.linalg.solve(a, b).reshape(n, n)
    return solution


def pass_lines(text):
    """The passes and values of the --reduce-every lines."""
    rows = [line.split() for line in text.splitlines()]
    return [int(r[0]) for r in rows], np.array([[float(v) for v in r[1:]] for r in rows])


REDUCE_SHAPES = [(1,), (7,), (16399,), (3, 5, 4), (257, 300, 4)]
OPS = ("sum", "min", "max")


def _reduce_inputs():
    # Padding counted would show: a min of positive floats or a max of negative ones
    # would become 0.
    rng = np.random.default_rng(11)
    return {(shape, op): (rng.uniform(1, 2, shape) * (-1 if op == "max" else 1)).astype(np.float32)
            for shape in REDUCE_SHAPES for op in OPS}


REDUCE_INPUTS = _reduce_inputs()
REDUCE_VARIANTS = ("as it stands", "the body's result", "the body's result, written too")

_rng = np.random.default_rng(19)
_grey = _rng.uniform(1, 2, (37, 53)).astype(np.float32)
_pairs = _rng.uniform(1, 2, (5, 7, 2)).astype(np.float16)
_rgb = _rng.integers(0, 256, (37, 53, 3)).astype(np.uint8)
_twice = ["-k", " gl_FragColor = 2.0 * texture2D(x, location);"]
# (case, input, arguments, the values reduced: each channel's apart); DIR is the
# scratch folder.
CHANNEL_CASES = [
    ("(H, W) as it stands", _grey, [], _grey),
    ("(H, W, 2) float16 as it stands", _pairs, [], _pairs),
    # uint8 in its own units, 0 to 255, as NumPy's reductions of the bytes.
    ("(H, W, 3) uint8 as it stands", _rgb, [], _rgb),
    ("a body's result over (H, W), no output", _grey, _twice, 2 * _grey),
    ("a uint8 output of floats", _grey - 1, _twice + ["-o", "y=DIR/y.npy:uint8"],
     np.rint(np.clip(2 * (_grey - 1), 0, 1) * np.float32(255))),
    # The body's floats: each uint8 texel read as k / 255 (to a step).
    ("a body's result over (H, W, 3) uint8, in floats", _rgb, _twice,
     2 * _rgb.astype(np.float32) / np.float32(255)),
]

_rng = np.random.default_rng(6)
THREAD_INPUTS = {side: _rng.uniform(0, 1, (side, side, 4)).astype(np.float32)
                 for side in (64, 128, 192)}


def both(u, w, steps):  # a and b feed u and w
    for _ in range(steps):
        u, w = u + w, u - w
    return u, w


def one(u, w, steps):  # a feeds u; b feeds nothing
    for _ in range(steps):
        a, b = u + w, u - w
        u = a
    return a, b


class TestReduction(RunFixture):
    """--reduce: one number a channel, as NumPy reduces."""

    def reduce(self, *args, channels=4):
        """The float32 values --reduce prints, one a channel (%.9g gives each back exactly)."""
        line = self.ok(*args).stdout.decode()
        assert re.search(r"^\S+( \S+){%d}\n$" % (channels - 1), line)
        return np.array([float(v) for v in line.split()]).astype(np.float32)

    @pytest.mark.parametrize("shape, op, variant", [
        (shape, op, variant) for shape in REDUCE_SHAPES for op in OPS
        for variant in REDUCE_VARIANTS[:3 if len(shape) == 1 else 2]],
        ids=lambda v: str(v) if isinstance(v, tuple) else v)
    def test_reduce_against_numpy(self, shape, op, variant):
        map_body = ["-k", " gl_FragColor = 2.0 * texture2D(x, location);"]
        variants = [("as it stands", [], 1), ("the body's result", map_body, 2),
                    ("the body's result, written too", map_body + ["-o", "y=" + self.path("y.npy")], 2)]
        x = REDUCE_INPUTS[shape, op]
        src = self.save("x.npy", x)
        [(_, extra, factor)] = [v for v in variants if v[0] == variant]
        got = self.reduce("x=" + src, "--reduce", op, *extra)
        for c, channel in enumerate(np.float32(factor) * x.reshape(-1)[i::4]
                                    for i in range(4)):
            if op == "sum":
                # The README's bound: about log2(n) + 2 roundings.
                texels = -(-x.size // 4)
                bound = (math.log2(texels) + 2) * 2.0 ** -24 * np.abs(channel).sum()
                assert abs(np.float64(got[c]) - channel.astype(np.float64).sum()) <= bound
            else:
                empty = np.inf if op == "min" else -np.inf
                want = getattr(np, op)(channel) if channel.size else empty
                assert got[c] == want
        if extra[-2:-1] == ["-o"]:
            np.testing.assert_array_equal(np.load(self.path("y.npy")), 2 * x)

    @pytest.mark.parametrize("op", OPS)
    def test_reduce_nan_and_inf_as_numpy(self, op):
        x = np.array([[[np.nan, np.inf, np.inf, 1], [1, 2, -np.inf, 2], [3, -5, 0, -1]]], np.float32)
        src = self.save("x.npy", x)
        with np.errstate(invalid="ignore"):
            want = [getattr(np, op)(x[..., c].astype(np.float64)) for c in range(4)]
            np.testing.assert_array_equal(self.reduce("x=" + src, "--reduce", op), want)

    @pytest.mark.parametrize("op", OPS)
    @cases("case, x, extra, values", CHANNEL_CASES)
    def test_reduce_gives_one_number_a_channel(self, case, x, extra, values, op):
        extra = [a.replace("DIR", self.dir) for a in extra]
        src = self.save("x.npy", x)
        axes = (0, 1) if values.ndim == 3 else None
        want = np.atleast_1d(getattr(np, op)(values.astype(np.float64), axis=axes))
        got = self.reduce("x=" + src, "--reduce", op, *extra, channels=want.size)
        # The sum within its bound of about log2(texels) + 2 roundings, a value
        # read as k / 255 within one more.
        floats = case.endswith("in floats")
        bound = math.log2(values.size / want.size) + 2 + floats
        # A uint8 array's bytes add as whole numbers: NumPy's sum exactly.
        exact = (op != "sum" and not floats) or (x.dtype == np.uint8 and not extra)
        np.testing.assert_allclose(got, want, rtol=0 if exact else bound * 2.0 ** -24)


BAD_ITERATIONS = [
        ("more than one pass, no feedback", ["--iterations", "3"],
         "--iterations 3: an iteration feeds at least one output back into an input "
         "(--feedback NAME)"),
        ("no pass", ["--iterations", "0", "--feedback", "u"], "--iterations 0: an iteration runs at least one pass, not 0"),
        ("negative", ["--iterations", "-2", "--feedback", "u"], "--iterations -2: an iteration runs at least one pass, not -2"),
        ("not a number", ["--iterations", "many"],
         "'Could not convert: --iterations = many' (see --help)"),
        ("feedback is no input", ["--iterations", "2", "--feedback", "v"],
         "--feedback 'v': 'v' is not an input of the kernel (its inputs: 'u')"),
        ("feedback of another shape", ["w=DIR/w.npy", "--iterations", "2", "--feedback", "w"],
         "--feedback 'w': the input 'w' has the shape (3, 2, 4) and the output 'v' (2, 3, 4); "
         "a pass's output can only feed an input of its own shape"),
        ("feedback with the output's texels but not its shape",
         ["f=DIR/flat.npy", "--iterations", "2", "--feedback", "f"],
         "--feedback 'f': the input 'f' has the shape (24,) and the output 'v' (2, 3, 4); a "
         "pass's output can only feed an input of its own shape"),
        ("--every without --frames", ["--iterations", "2", "--feedback", "u", "--every", "1"],
         "--every is given without --frames"),
        ("--every 0", ["--iterations", "2", "--feedback", "u", "--frames", "DIR/frames", "--every", "0"],
         "--every 0 is not 1 or more"),
        ("--every past the last pass",
         ["--iterations", "2", "--feedback", "u", "--frames", "DIR/frames", "--every", "3"],
         "--every 3 is more than --iterations 2: no frame would be written"),
        ("--frames not a folder", ["--frames", "DIR/u.npy"], "--frames 'DIR/u.npy' is not a folder"),
        ("a frame's name is a folder", ["--iterations", "2", "--feedback", "u", "--frames", "DIR/frames"],
         "frame 'DIR/frames/v-2.png' exists and is not a regular file"),
        ("a frame is an input", ["--iterations", "2", "--feedback", "u", "--frames", "DIR/linked"],
         "frame 'DIR/linked/v-1.png' would replace input 'u', which the run reads"),
        ("a frame is the output",
         ["--iterations", "2", "--feedback", "u", "--frames", "DIR/linked", "--every", "2"],
         "frame 'DIR/linked/v-2.png' is the output file itself"),
        ("bare feedback with two outputs", ["-o", "b=DIR/existing.npy2", "--iterations", "2",
                                            "--feedback", "u"],
         "--feedback 'u' names no output: with several outputs give OUT=IN"),
        ("feedback from no output", ["--iterations", "2", "--feedback", "w=u"],
         "--feedback 'w=u': 'w' is not an output of the kernel (its outputs: 'v')"),
        ("feedback into no input", ["--iterations", "2", "--feedback", "v=w"],
         "--feedback 'v=w': 'w' is not an input of the kernel (its inputs: 'u')"),
        ("one output feeding twice", ["f=DIR/flat.npy", "--iterations", "2", "--feedback", "v=u",
                                      "--feedback", "v=f"],
         "--feedback 'v=f': the output 'v' already feeds an input"),
        ("two outputs feeding one input", ["-o", "b=DIR/existing.npy2", "--iterations", "2",
                                           "--feedback", "v=u", "--feedback", "b=u"],
         "--feedback 'b=u': the kernel's outputs 'v' and 'b' both feed back into one array; "
         "each output feeds a different one"),
        ("a pair of other shapes", ["w=DIR/w.npy", "--iterations", "2", "--feedback", "v=w"],
         "--feedback 'v=w': the input 'w' has the shape (3, 2, 4) and the output 'v' (2, 3, 4); "
         "a pass's output can only feed an input of its own shape"),
        # The two exchange storage between passes, which needs one format.
        ("a pair of other types", ["h=DIR/half.npy", "--iterations", "2", "--feedback", "v=h"],
         "--feedback 'v=h': the input 'h' holds float16 and the output 'v' float32; a pass's "
         "output can only feed an input of its own element type (-o v=PATH:float16)"),
        ("--reduce-every without --iterations", ["--reduce-every", "1", "sum"],
         "--reduce-every is given without --iterations"),
        ("--reduce-every past the last pass",
         ["--iterations", "3", "--feedback", "u", "--reduce-every", "4", "sum"],
         "--reduce-every 4 is more than --iterations 3: no line would be printed"),
        ("--reduce-every 0", ["--iterations", "3", "--feedback", "u", "--reduce-every", "0", "sum"],
         "--reduce-every '0' is not a whole number of passes, 1 or more"),
        ("--reduce-every of an unknown op",
         ["--iterations", "3", "--feedback", "u", "--reduce-every", "2", "avg"],
         "--reduce-every 2 'avg' is not a reduction: give sum, min or max"),
        ("--stop-below without --reduce-every", ["--stop-below", "1e-3"],
         "--stop-below is given without --reduce-every"),
        ("--map without --reduce-every", ["--map", " gl_FragColor = vec4(1.0);"],
         "--map is given without --reduce-every"),
        ("--stop-below not finite", ["--iterations", "3", "--feedback", "u", "--reduce-every", "1",
                                     "max", "--stop-below", "inf"],
         "--stop-below 'inf' is not a finite number"),
        ("a map that writes nothing", ["--iterations", "3", "--feedback", "u", "--reduce-every",
                                       "1", "max", "--map", " vec4 d = vec4(0.0);"],
         "--map: the kernel body never writes gl_FragColor (outside comments), so every "
         "texel of the result would be 0"),
]


class TestIteration(RunFixture):
    """--iterations with --feedback, its stops, maps and frames."""

    @pytest.mark.parametrize("steps", [1, 25, 100])
    def test_heat_diffusion_matches_numpy(self, steps):
        rng = np.random.default_rng(3)
        u = rng.uniform(0, 1, (40, 56, 4)).astype(np.float32)
        src = self.save("u.npy", u)
        self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "-k", HEAT,
                "--iterations", str(steps), "--feedback", "u")
        got = np.load(self.path("v.npy"))
        want = heat_steps(u, steps)
        # Each step is a convex combination (weights 0.2 and 0.2 of
        # four neighbours), so an earlier rounding difference never
        # grows, and values stay in [0, 1]. A step has seven roundings
        # of values below 4, half an ulp (2**-22) each at most, if the
        # renderer fuses or orders them differently: the results may
        # drift apart by at most steps * 7 * 2**-22. (llvmpipe today
        # matches NumPy bit for bit.)
        np.testing.assert_allclose(got, want, rtol=0, atol=steps * 7 * 2.0 ** -22)
        # ... and the steps really happened: far more change than that.
        assert np.abs(got - u).max() > 0.05
        if steps == 100:  # ... each of them: 99 give other numbers
            assert not np.array_equal(np.load(self.path("v.npy")), heat_steps(u, 99))

    @pytest.mark.parametrize("generations, shift", [(4, 1), (8, 2)])
    def test_glider_after_four_and_eight_generations(self, generations, shift):
        src = self.save("g.npy", glider_at(5, 6))
        self.ok("g=" + src, "-o", "next=" + self.path("out.npy"), "-k", LIFE,
                "--iterations", str(generations), "--feedback", "g")
        want = np.ones((16, 16, 4), np.float32)
        want[..., :3] = glider_at(5 + shift, 6 + shift)[..., :1]  # (next, next, next, 1)
        np.testing.assert_array_equal(np.load(self.path("out.npy")), want)

    def test_timed_series_prints_one_line_and_runs_each_pass_once(self):
        u = np.arange(32, dtype=np.float32).reshape(2, 4, 4)
        src = self.save("u.npy", u)
        result = self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "--iterations", "5",
                         "--feedback", "u", "--timed", "-k", " gl_FragColor = texture2D(u, location) + 1.0;")
        assert re.search(r"^\d+\.\d{3} ms to draw 4x2 pixels: \d+\.\d{2} "
                         r"ns/pixel; \d+\.\d{2} Gpixels/second\n$", result.stdout.decode())
        np.testing.assert_array_equal(np.load(self.path("v.npy")), u + 5)

    # A thread for each 10 000 texels: none (the calling thread draws), two, then four.
    @pytest.mark.parametrize("side", list(THREAD_INPUTS))
    def test_the_thread_count_chosen_leaves_results_bit_identical(self, side):
        src = self.save("u.npy", THREAD_INPUTS[side])
        outputs = []
        for threads in (None, "1"):
            out = self.path("v%s.npy" % threads)
            result = self.run_tool("u=" + src, "-o", "v=" + out, "-k", HEAT, "--iterations",
                                   "20", "--feedback", "u",
                                   env={"LP_NUM_THREADS": threads})
            assert result.returncode == 0, result.stderr.decode()
            outputs.append(read_bytes(out))
        assert outputs[0] == outputs[1]
        assert np.load(out).tobytes() != np.load(src).tobytes()

    def test_one_iteration_is_the_single_pass(self):
        rng = np.random.default_rng(5)
        src = self.save("u.npy", rng.standard_normal((7, 9, 4)).astype(np.float32))
        runs = {"single pass": [], "--iterations 1": ["--iterations", "1"],
                "--iterations 1 --feedback u": ["--iterations", "1", "--feedback", "u"]}
        outputs = {}
        for name, extra in runs.items():
            out = self.path(name.replace(" ", "_") + ".npy")
            self.ok("u=" + src, "-o", "v=" + out, "-k", HEAT, *extra)
            outputs[name] = read_bytes(out)
        assert len(set(outputs.values())) == 1, list(outputs)

    @pytest.mark.parametrize("passes", [1, 5])
    def test_pass_number_counts_the_passes(self, passes):
        u = np.arange(32, dtype=np.float32).reshape(2, 4, 4)
        src = self.save("u.npy", u)
        self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "--iterations", str(passes),
                "--feedback", "u", "-k", " gl_FragColor = texture2D(u, location) + "
                "float(passNumber);")
        np.testing.assert_array_equal(np.load(self.path("v.npy")),
                                      u + passes * (passes + 1) // 2)

    @cases("name, feedback, numpy", [("two pairs", ["a=u", "b=w"], both),
                                      ("one pair", ["a=u"], one)])
    def test_several_outputs_feed_back(self, name, feedback, numpy):
        rng = np.random.default_rng(12)
        u, w = (rng.integers(-4, 4, (3, 5, 4)).astype(np.float32) for _ in range(2))
        body = (" vec4 x = texture2D(u, location), y = texture2D(w, location);\n"
                " out_a = x + y;\n out_b = x - y;")
        inputs = ["u=" + self.save("u.npy", u), "w=" + self.save("w.npy", w)]
        self.ok(*inputs, "-o", "a=" + self.path("a.npy"), "-o", "b=" + self.path("b.npy"),
                "--iterations", "3", *sum((["--feedback", f] for f in feedback), []),
                "-k", body)
        for output, want in zip("ab", numpy(u, w, 3)):
            np.testing.assert_array_equal(np.load(self.path(output + ".npy")), want, output)

    # Ten floats: three texels, the last one half padding, which a pass writes into
    # and the next must read as zeros again.
    @cases("name, x, passes, body, step, known", [
        ("each texel reversed", np.arange(1, 11, dtype=np.float32), 3,
         " gl_FragColor = texture2D(x, location).wzyx + 1.0;", lambda t: t[:, ::-1] + 1,
         [7, 6, 5, 4, 11, 10, 9, 8, 1, 1]),
        # Each float takes the next one; the last texel's right neighbour clamps to itself.
        ("the floats moved on by one", np.arange(10, dtype=np.float32), 4,
         " vec2 dx = vec2(xScale.x, 0.0); vec4 v = texture2D(x, location);"
         " vec4 n = texture2D(x, location + dx);\n"
         " gl_FragColor = vec4(v.g, v.b, v.a, n.r) + 1.0;",
         lambda t: np.column_stack([t[:, 1:], np.vstack([t[1:], t[-1:]])[:, :1]]) + 1,
         [8, 9, 10, 11, 12, 13, 4, 3, 2, 1]),
    ])
    def test_padding_reads_zeros_every_pass(self, name, x, passes, body, step, known):
        self.ok("x=" + self.save("x.npy", x), "-o", "x2=" + self.path("out.npy"),
                "--iterations", str(passes), "--feedback", "x", "-k", body)
        want = texel_passes(x, step, passes)
        np.testing.assert_array_equal(want, np.float32(known))
        np.testing.assert_array_equal(np.load(self.path("out.npy")), want)

    @pytest.mark.parametrize("generations, shift", [(32, 8), (64, 16)])  # 16: once round the board
    def test_glider_crosses_the_edges_of_a_periodic_board(self, generations, shift):
        src = self.save("g.npy", glider_at(13, 12))
        self.ok("g=" + src, "-o", "next=" + self.path("out.npy"), "-k", LIFE,
                "--iterations", str(generations), "--feedback", "g", "--edges", "g=wrap")
        want = np.ones((16, 16, 4), np.float32)
        want[..., :3] = glider_at(13 + shift, 12 + shift)[..., :1]
        np.testing.assert_array_equal(np.load(self.path("out.npy")), want)

    @pytest.mark.parametrize("op", ["sum", "max"])
    def test_heat_keeps_its_total_while_its_max_falls(self, op):
        u = np.random.default_rng(3).uniform(0, 1, (40, 56, 4)).astype(np.float32)
        src = self.save("u.npy", u)
        steps, n = 100, 40 * 56
        result = self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "-k", HEAT,
                         "--iterations", str(steps), "--feedback", "u",
                         "--reduce-every", "10", op)
        passes, lines = pass_lines(result.stdout.decode())
        assert passes == list(range(10, steps + 1, 10))
        for p, got in zip(passes, lines):
            state = heat_steps(u, p).astype(np.float64).reshape(-1, 4)
            # The GPU's state may differ from NumPy's by p * 7 * 2**-22 a texel
            # (see test_heat_diffusion_matches_numpy).
            drift = p * 7 * 2.0 ** -22
            if op == "sum":
                # Edges that clamp lose no heat: the total stays the first one,
                # within the drift and the README's bound for the sum.
                bound = (math.log2(n) + 2) * 2.0 ** -24 * state.sum(axis=0) + n * drift
                total = u.reshape(-1, 4).sum(axis=0, dtype=np.float64)
                assert np.all(np.abs(got - total) <= bound), (p, got)
            else:
                np.testing.assert_allclose(got, state.max(axis=0), rtol=0, atol=drift)
        if op == "max":
            assert np.all(np.diff(lines, axis=0) < 0), lines
        else:  # the last line is the sum of the state written, within the bound
            v = np.load(self.path("v.npy")).astype(np.float64).reshape(-1, 4)
            bound = (math.log2(n) + 2) * 2.0 ** -24 * np.abs(v).sum(axis=0)
            assert np.all(np.abs(lines[-1] - v.sum(axis=0)) <= bound)

    def test_jacobi_stops_below_the_tolerance(self):
        rng = np.random.default_rng(13)
        side, h2, tolerance, given = 17, 1 / 256, 1e-5, 20000
        start = np.zeros((side, side, 4), np.float32)
        ring = np.ones((side, side), bool)
        ring[1:-1, 1:-1] = False
        start[ring] = rng.uniform(0, 1, (ring.sum(), 4))
        f = rng.uniform(-10, 10, (side, side, 4)).astype(np.float32)
        result = self.ok("u=" + self.save("u.npy", start), "f=" + self.save("f.npy", f),
                         "-o", "v=" + self.path("v.npy"), "--feedback", "u", "-k", JACOBI,
                         "--param", "h2=%r" % h2, "--iterations", str(given),
                         "--reduce-every", "10", "max", "--stop-below", repr(tolerance),
                         "--map", " gl_FragColor = abs(texture2D(v, location) - texture2D(u, location));")
        passes, changes = pass_lines(result.stdout.decode())
        assert passes[-1] < given
        assert changes[-1, 0] < tolerance
        assert np.all(changes[:-1, 0] >= tolerance)  # it stopped at the first one below
        got = np.load(self.path("v.npy"))
        want = poisson_solution(start, f, h2)
        # Jacobi's iteration matrix is symmetric with spectral radius cos(pi / 16) here, so
        # the error is at most sqrt(inner texels) * (max change + float32's rounding of a
        # step, a few ulps of 4 |u|) / (1 - radius), channel by channel.
        radius = math.cos(math.pi / (side - 1))
        rounding = 8 * 2.0 ** -24 * 4 * np.abs(want).max()
        bound = math.sqrt((side - 2) ** 2) * (changes[-1] + rounding) / (1 - radius)
        assert np.all(np.abs(got - want).max(axis=(0, 1)) <= bound), (np.abs(got - want).max(axis=(0, 1)), bound)
        np.testing.assert_array_equal(got[ring], start[ring])

    def test_a_map_sees_its_pass_and_leaves_out_what_it_discards(self):
        u = self.save("u.npy", np.zeros((5, 7, 4), np.float32))
        run = ["u=" + u, "-o", "v=" + self.path("v.npy"), "--feedback", "u",
               "-k", " gl_FragColor = min(texture2D(u, location) + 1.0, vec4(3.0));"]
        # The map's passNumber is the pass it follows.
        result = self.ok(*run, "--iterations", "4", "--reduce-every", "2", "max",
                         "--map", " gl_FragColor = vec4(float(passNumber), 0.0, 0.0, 0.0);")
        passes, values = pass_lines(result.stdout.decode())
        assert passes == [2, 4]
        np.testing.assert_array_equal(values, [[2, 0, 0, 0], [4, 0, 0, 0]])
        # Counting the texels a pass changed: the unchanged ones are discarded,
        # and the count falls to 0 once the state stops at 3, after pass 3.
        result = self.ok(*run, "--iterations", "100", "--reduce-every", "1", "sum",
                         "--stop-below", "0.5", "--map",
                         " if (texture2D(u, location) == texture2D(v, location)) discard;\n"
                         " gl_FragColor = vec4(1.0);")
        passes, values = pass_lines(result.stdout.decode())
        assert passes == [1, 2, 3, 4]
        np.testing.assert_array_equal(values[:, 0], [35, 35, 35, 0])
        np.testing.assert_array_equal(np.load(self.path("v.npy")), 3)

    def test_a_stopped_run_is_timed_over_the_passes_it_ran(self):
        u = self.save("u.npy", np.zeros((4, 4, 4), np.float32))
        result = self.ok("u=" + u, "-o", "v=" + self.path("v.npy"), "--feedback", "u", "--timed",
                         "-k", " gl_FragColor = texture2D(u, location) - 1.0;",
                         "--iterations", "1000", "--reduce-every", "5", "max", "--stop-below", "-7")
        lines = result.stdout.decode().splitlines()
        # The max is -5 after pass 5 and -10 after pass 10, the first below -7.
        assert [line.split()[0] for line in lines[:-1]] == ["5", "10"]
        assert re.search(r"^\d+\.\d{3} ms to draw 4x4 pixels: ", lines[-1])
        np.testing.assert_array_equal(np.load(self.path("v.npy")), np.full((4, 4, 4), -10, np.float32))

    def test_progress_at_a_terminal_only(self):
        src = self.save("u.npy", np.random.default_rng(14).uniform(0, 1, (64, 64, 4))
                        .astype(np.float32))
        args = [RUN, "u=" + src, "-o", "v=" + self.path("v.npy"), "-k", HEAT, "--iterations",
                "300", "--feedback", "u"]
        piped = subprocess.run(args, env=headless_env(), capture_output=True, timeout=60)
        assert (piped.returncode, piped.stderr) == (0, b"")
        alone = read_bytes(self.path("v.npy"))
        master, slave = pty.openpty()
        run = self.start(args, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program's end closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        assert run.wait(timeout=60) == 0
        assert run.stdout.read() == piped.stdout
        run.stdout.close()
        # Redrawn in place: the first pass at once, later ones with the rate, then cleared.
        draws = shown.decode().split("\r")
        assert (draws[0], draws[1], draws[-1]) == ("", "gpgpu-run: pass 1 of 300\x1b[K",
                                                           "\x1b[K"), draws
        for draw in draws[2:-1]:
            assert re.search(r"^gpgpu-run: pass \d+ of 300, [\d.e+]+ passes a second, "
                                   r"\d+ s left\x1b\[K$", draw)
        assert read_bytes(self.path("v.npy")) == alone

    def iteration_files(self):
        """The files the refused iterations name."""
        u = self.save("u.npy", np.ones((2, 3, 4), np.float32))
        self.save("w.npy", np.ones((3, 2, 4), np.float32))
        self.save("flat.npy", np.ones(24, np.float32))
        self.save("half.npy", np.ones((2, 3, 4), np.float16))
        frames = self.path("frames")
        os.mkdir(frames)
        out = self.path("existing.npy")
        os.mkdir(os.path.join(frames, "v-2.png"))
        # Frame names that are links to the input and to the output.
        linked = self.path("linked")
        os.mkdir(linked)
        os.symlink(u, os.path.join(linked, "v-1.png"))
        os.symlink(out, os.path.join(linked, "v-2.png"))

    # An EGL device that does not exist: a run that got as far as opening its
    # context would fail with that line instead.
    NO_DEVICE = {"GPGPU_EGL_DEVICE": "7"}

    @cases("name, extra, line", BAD_ITERATIONS)
    def test_bad_iterations_are_refused_before_a_context_opens(self, name, extra, line):
        self.iteration_files()
        u, out, frames = self.path("u.npy"), self.path("existing.npy"), self.path("frames")
        extra, line = [a.replace("DIR", self.dir) for a in extra], line.replace("DIR", self.dir)
        base = ["u=" + u, "-o", "v=" + out, "-k", HEAT]
        self.earlier_output()
        before = self.files_now()
        result = self.run_tool(*base, *extra, env=self.NO_DEVICE)
        assert (result.stderr.decode(), result.returncode) == ("gpgpu-run: " + line + "\n", 2)
        assert self.files_now() == before
        self.assert_untouched(out)
        self.assert_no_temporary()
        assert os.listdir(frames) == ["v-2.png"]

    def test_the_bad_iterations_guard_does_fire(self):
        self.iteration_files()
        base = ["u=" + self.path("u.npy"), "-o", "v=" + self.path("existing.npy"), "-k", HEAT]
        result = self.run_tool(*base, env=self.NO_DEVICE)
        assert "GPGPU_EGL_DEVICE='7'" in result.stderr.decode()

    def test_an_interrupted_run_leaves_only_whole_frames(self):
        # Large frames, one a pass: the signal lands while frames are being encoded and written.
        side = 1024
        src = self.save("u.npy", np.random.default_rng(2).uniform(0, 1, (side, side, 4))
                        .astype(np.float32))
        frames = self.path("frames")
        os.mkdir(frames)
        out = self.earlier_output()
        run = self.start([RUN, "u=" + src, "-o", "v=" + out, "-k", HEAT, "--iterations", "1000",
                          "--feedback", "u", "--frames", frames],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + 60
        while len(os.listdir(frames)) < 3:
            assert run.poll() is None, run.stderr.read().decode() if run.poll() else ""
            assert time.monotonic() < end, "no frames appeared"
            time.sleep(0.002)
        run.send_signal(signal.SIGTERM)
        run.wait(timeout=60)
        run.stderr.close()
        assert run.returncode == -signal.SIGTERM
        names = sorted(os.listdir(frames))
        assert not [n for n in names if not n.startswith("v-")], names  # no temporary
        assert names == ["v-%04d.png" % (i + 1) for i in range(len(names))]
        for name in names:  # each one decodes whole
            raw = subprocess.run(["convert", os.path.join(frames, name), "-depth", "8", "rgba:-"],
                                 capture_output=True)
            assert (raw.returncode, len(raw.stdout)) == (0, 4 * side * side), name
        self.assert_untouched(out)
        self.assert_no_temporary()

    def frames_run(self):
        """A run's frames in pass order, the last equal to its --png: (its input, the
        frames' bytes by name)."""
        src = self.save("g.npy", glider_at(2, 2))
        frames = self.path("frames")
        os.mkdir(frames)
        png = self.path("last.png")
        self.ok("g=" + src, "-o", "next=" + self.path("out.npy"), "-k", LIFE, "--iterations", "12",
                "--feedback", "g", "--frames", frames, "--every", "3", "--png", png)
        names = sorted(os.listdir(frames))
        assert names == ["next-03.png", "next-06.png", "next-09.png", "next-12.png"]
        frame = {n: read_bytes(os.path.join(frames, n)) for n in names}
        assert frame[names[-1]] == read_bytes(png)
        assert len(set(frame.values())) == 4
        self.assert_no_temporary()
        assert not [n for n in os.listdir(frames) if n.startswith(".")]
        return src, frame

    def test_frames_in_pass_order_the_last_equal_to_png(self):
        self.frames_run()

    # Each frame is the picture of its own pass: the same run stopped there.
    @pytest.mark.parametrize("name", ["next-03.png", "next-06.png", "next-09.png"])
    def test_each_frame_is_the_picture_of_its_pass(self, name):
        src, frame = self.frames_run()
        passes = int(name[5:7])
        alone = self.path("alone.png")
        self.ok("g=" + src, "-o", "next=" + self.path("alone.npy"), "-k", LIFE,
                "--iterations", str(passes), "--feedback", "g", "--png", alone)
        assert frame[name] == read_bytes(alone)

