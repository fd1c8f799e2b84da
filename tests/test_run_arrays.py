"""gpgpu-run's arrays against real NumPy: round trips of every dtype and shape, the
output types, --size, PNG pictures, several outputs."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

from run_fixture import RunFixture, cases, texel_passes, read_bytes

ROUND_TRIPS = ["float32 (H, W, 4)", "float64 one dimension", "two inputs",
               "prelude and body from files", "prelude as text", "large float32, exact",
               "grid rule rows, neighbour reads"] + [
    "%d floats, padded" % n for n in (1, 10, 8196, 10_000_003)]
DTYPES = (np.float32, np.float16, np.uint8)
SHAPES = [(1, 1), (37, 53), (1, 1, 1), (37, 53, 1), (37, 53, 2), (53, 37, 3), (37, 53, 4),
          (1001,), (1,)]
PNG_CASES = ["RGBA", "grey (H, W)", "grey (H, W, 1), float16", "grey and alpha", "RGB, 37 x 53",
             "RGB uint8, as it is"]


def named(table, names, name):
    """The row of `table` called `name`, its names being `names` in order."""
    assert [row[0] for row in table] == names
    return next(row for row in table if row[0] == name)


def some_values(shape, dtype, rng):
    """Distinct values of `dtype` with the awkward ones among them: for floats
    -0, inf, -inf, NaN and the smallest subnormal; for uint8 0 and 255."""
    if dtype == np.uint8:
        values = rng.integers(0, 256, shape).astype(np.uint8)
        special = np.array([0, 255], np.uint8)
    else:
        values = rng.uniform(-3, 3, shape).astype(dtype)
        special = np.array([-0.0, np.inf, -np.inf, np.nan, np.finfo(dtype).smallest_subnormal],
                           dtype)
    flat = values.reshape(-1)
    flat[:min(flat.size, special.size)] = special[:flat.size]
    return values


_rng = np.random.default_rng(6)
_p, _q = (_rng.integers(-8, 8, (3, 5, 4)).astype(np.float32) for _ in range(2))
READ = " vec4 a = texture2D(p, location), b = texture2D(q, location);\n"


class TestArrays(RunFixture):
    """Arrays in and out: what comes back is what NumPy computes."""

    def round_trips(self):
        """The round trips' table, its arrays drawn in one order from one seed."""
        rng = np.random.default_rng(7)
        hw4 = rng.uniform(-10, 10, (3, 5, 4)).astype(np.float32)
        other = rng.uniform(-10, 10, (3, 5, 4))  # float64: read as float32
        line = np.linspace(-1, 1, 64)           # float64, one dimension: 16 x 1 texels
        rows = rng.uniform(0, 1, 3 * 4096).astype(np.float32)  # 1024 x 3 texels
        big = rng.standard_normal((1500, 1100, 4)).astype(np.float32)
        with open(self.path("body.glsl"), "w") as f:
            f.write(" gl_FragColor = k * texture2D(p, location);\n")
        with open(self.path("prelude.glsl"), "w") as f:
            f.write("const float k = -3.0;\n")
        cases = [
            ("float32 (H, W, 4)", [("p", hw4)], ["-k", " gl_FragColor = 2.0 * texture2D(p, location) + 1.0;\n"],
             2 * hw4 + np.float32(1)),
            ("float64 one dimension", [("p", line)], ["-k", " gl_FragColor = texture2D(p, location) + 0.5;\n"],
             line.astype(np.float32) + np.float32(0.5)),
            ("two inputs", [("p", hw4), ("q", other)],
             ["-k", " gl_FragColor = texture2D(p, location) * texture2D(q, location);\n"],
             hw4 * other.astype(np.float32)),
            ("prelude and body from files", [("p", hw4)],
             ["-f", self.path("body.glsl"), "--prelude-file", self.path("prelude.glsl")],
             np.float32(-3) * hw4),
            ("prelude as text", [("p", hw4)],
             ["-k", " gl_FragColor = k * texture2D(p, location);\n", "-p", "const float k = 0.5;\n"],
             np.float32(0.5) * hw4),
            # 25 MiB, read back in bands of rows, the last one partial.
            ("large float32, exact", [("p", big)], ["-k", " gl_FragColor = texture2D(p, location);"],
             big),
            # Rows of 1024 texels: each texel takes its right neighbour (the edge clamps).
            ("grid rule rows, neighbour reads", [("p", rows)],
             ["-k", " gl_FragColor = texture2D(p, location + vec2(pScale.x, 0.0));\n"],
             np.concatenate([rows.reshape(3, 1024, 4)[:, 1:], rows.reshape(3, 1024, 4)[:, -1:]],
                            axis=1).reshape(-1)),
        ]
        # One dimension, any length: each texel's channels reversed, so the
        # last floats read the padding (zeros); what lands in it is dropped.
        for n in (1, 10, 8196, 10_000_003):
            x = rng.uniform(1, 2, n).astype(np.float32)
            cases.append(("%d floats, padded" % n, [("p", x)],
                          ["-k", " gl_FragColor = texture2D(p, location).wzyx + 0.5;"],
                          texel_passes(x, lambda t: t[:, ::-1] + np.float32(0.5), 1)))
        return cases

    @pytest.mark.parametrize("name", ROUND_TRIPS)
    def test_round_trips_against_numpy(self, name):
        _, inputs, kernel, expected = named(self.round_trips(), ROUND_TRIPS, name)
        args = ["%s=%s" % (n, self.save(n + ".npy", a)) for n, a in inputs]
        # "result", the name of a kernel's one unnamed output, is an output's name too.
        self.ok(*args, "-o", "result=" + self.path("out.npy"), *kernel)
        got = np.load(self.path("out.npy"))
        assert got.dtype == np.float32
        assert got.shape == inputs[0][1].shape
        np.testing.assert_array_equal(got, expected)

    @pytest.mark.parametrize("shape", SHAPES, ids=str)
    @pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
    def test_every_dtype_and_shape_comes_back_bit_for_bit(self, dtype, shape):
        # Every case's values drawn in one order from one seed.
        rng = np.random.default_rng(17)
        drawn = {(d, s): some_values(s, d, rng) for d in DTYPES for s in SHAPES}
        x = drawn[dtype, shape]
        self.ok("x=" + self.save("x.npy", x), "-o", "y=" + self.path("y.npy"),
                "-k", " gl_FragColor = texture2D(x, location);")
        got = np.load(self.path("y.npy"))
        assert (got.dtype, got.shape) == (x.dtype, x.shape)
        assert got.tobytes() == x.tobytes()

    @pytest.mark.parametrize("spelling", ["uint8", "float16", "float32"])
    def test_output_types_against_numpy(self, spelling):
        k = np.arange(256, dtype=np.float32)
        # Every byte, halfway between each two, 0, 1 and values outside [0, 1].
        v = np.concatenate([k / 255, (k + np.float32(0.5)) / 255, [0, 1, 0.5, -1, -1e-3, 1 + 1e-3,
                                                                    2, np.inf, -np.inf]])
        v = v.astype(np.float32).reshape(1, -1)
        scaled = np.clip(v, 0, 1) * np.float32(255)
        x = self.save("v.npy", v)
        self.ok("x=" + x, "-o", "y=%s:%s" % (self.path("y.npy"), spelling),
                "-k", " gl_FragColor = texture2D(x, location);")
        got = np.load(self.path("y.npy"))
        assert (got.dtype, got.shape) == (np.dtype(spelling), v.shape)
        if spelling == "uint8":
            # round(clamp(v, 0, 1) * 255); a value exactly halfway may round either way.
            tie = scaled % 1 == 0.5
            np.testing.assert_array_equal(got[~tie], np.rint(scaled[~tie]))
            np.testing.assert_array_equal(np.abs(got - scaled)[tie], 0.5)
        elif spelling == "float16":
            want = v.astype(np.float16)  # within one step: GL rounds as it does
            finite = np.isfinite(v)
            np.testing.assert_array_equal(got[~finite], want[~finite])
            step = np.spacing(np.abs(want[finite])).astype(np.float64)
            np.testing.assert_array_less(np.abs(got - want.astype(np.float64))[finite],
                                         step * 1.0001)
        else:
            np.testing.assert_array_equal(got, v)

    # The result takes the size, and the first input's channels and dtype.
    @pytest.mark.parametrize("first, shape", [(np.zeros((2, 2, 4), np.float32), (3, 5, 4)),
                                              (np.zeros((2, 2), np.float16), (3, 5)),
                                              (np.zeros((2, 2, 2), np.float32), (3, 5, 2)),
                                              (np.zeros(9, np.float32), (3, 5, 4))],
                             ids=["(2, 2, 4) float32", "(2, 2) float16", "(2, 2, 2) float32",
                                  "(9,) float32"])
    def test_size_option_and_location(self, first, shape):
        src = self.save("p.npy", first)
        self.ok("p=" + src, "-o", "res=" + self.path("out.npy"), "--size", "5x3",
                "--resample", "p", "-k",
                " gl_FragColor = vec4(location, 0.0, 1.0) + 0.0 * texture2D(p, location);\n")
        got = np.load(self.path("out.npy"))
        assert (got.shape, got.dtype) == (shape, first.dtype)
        got = got.reshape(3, 5, -1).astype(np.float32)
        j, i = np.mgrid[0:3, 0:5]
        np.testing.assert_allclose(got[..., 0], (i + 0.5) / 5, atol=1e-6 if
                                   first.dtype == np.float32 else 1e-3)
        if got.shape[-1] > 1:
            np.testing.assert_allclose(got[..., 1], (j + 0.5) / 3, atol=1e-6)

    @pytest.mark.parametrize("name", PNG_CASES)
    def test_png_is_the_clamped_result_row_0_on_top(self, name):
        data = np.array([[[-1, 0.25, 0.5, 2], [0.1, 0.2, 0.3, 0.4], [1, 1, 0, 0.999]],
                         [[0.6, 0.7, 0.8, 0.9], [1.5, -0.5, 0.004, 0.002], [0.5, 0.5, 0.5, 0.5]]],
                        np.float32)
        rng = np.random.default_rng(16)
        # Floats clamped to [0, 1] and rounded to even, as NumPy's rint (0.5 is 128), NaN as 0.
        grey = np.concatenate([np.linspace(-0.5, 1.5, 35), [0.5, np.nan, np.inf, -np.inf]])
        grey = grey.astype(np.float32).reshape(3, 13)
        cases = [  # (case, input, PIL's mode)
            ("RGBA", data, "RGBA"),
            ("grey (H, W)", grey, "L"),
            ("grey (H, W, 1), float16", grey.astype(np.float16)[..., None], "L"),
            ("grey and alpha", rng.uniform(-0.2, 1.2, (5, 3, 2)).astype(np.float32), "LA"),
            ("RGB, 37 x 53", rng.uniform(-0.2, 1.2, (37, 53, 3)).astype(np.float32), "RGB"),
            ("RGB uint8, as it is", rng.integers(0, 256, (4, 7, 3)).astype(np.uint8), "RGB"),
        ]
        _, array, mode = named(cases, PNG_CASES, name)
        png = self.path("out.png")
        self.ok("p=" + self.save("p.npy", array), "-o", "res=" + self.path("out.npy"),
                "--png", png, "-k", " gl_FragColor = texture2D(p, location);\n")
        with Image.open(png) as image:
            assert (image.format, image.mode, image.size) == (
                "PNG", mode, (array.shape[1], array.shape[0]))
            pixels = np.asarray(image)
        if array.dtype == np.uint8:
            expected = array
        else:
            with np.errstate(invalid="ignore"):
                expected = np.rint(np.nan_to_num(np.clip(array.astype(np.float32), 0, 1),
                                                 nan=0) * np.float32(255))
        # Row 0 of the array is the top row of the picture, as PIL shows it.
        np.testing.assert_array_equal(pixels, expected.astype(np.uint8).reshape(pixels.shape))

    def test_output_may_be_an_input(self):
        data = np.arange(32, dtype=np.float32).reshape(2, 4, 4)
        src = self.save("p.npy", data)
        self.ok("p=" + src, "-o", "res=" + src, "-k", " gl_FragColor = texture2D(p, location) - 1.0;\n")
        np.testing.assert_array_equal(np.load(src), data - 1)
        assert os.listdir(self.dir) == ["p.npy"]  # no temporary file left

    def test_float64_beyond_float32_is_refused_and_the_rest_rounds_as_numpy(self):
        big = np.float64(np.finfo(np.float32).max)
        # Up to the midpoint past FLT_MAX a value rounds to FLT_MAX, as NumPy's does.
        x = np.array([3.5e38 / 2, -big, big * (1 + 2.0 ** -25), np.nan, -np.inf, 1.5], np.float64)
        result = self.ok("x=" + self.save("x.npy", x), "-o", "y=" + self.path("y.npy"),
                         "-k", " gl_FragColor = texture2D(x, location);")
        assert result.stderr.decode() == ""
        np.testing.assert_array_equal(np.load(self.path("y.npy")), x.astype(np.float32))
        # A finite value that would become an infinity is refused by its place, as in Python.
        for value, place in ((1e300, "(0, 1)"), (-1e39, "(0, 1)"), (big * (1 + 2.0 ** -24), "(0, 1)")):
            bad = np.array([[1.0, value], [2.0, 3.0]], np.float64)
            result = self.run_tool("x=" + self.save("x.npy", bad), "-o", "y=" + self.path("y.npy"),
                                   "-k", " gl_FragColor = texture2D(x, location);")
            assert result.returncode != 0
            assert "the float64 data holds " in result.stderr.decode()
            assert " at %s, beyond float32's range" % place in result.stderr.decode()

    @cases("name, outputs, body, wants", [
        ("out_NAME", ["s", "d"], READ + " out_s = a + b;\n out_d = a - b;", [_p + _q, _p - _q]),
        ("gl_FragData", ["s", "d"], READ + " gl_FragData[1] = a - b;\n gl_FragData[0] = a + b;",
         [_p + _q, _p - _q]),
        ("three", ["s", "d", "m"], READ + " out_m = a * b;\n out_d = a - b;\n out_s = a + b;",
         [_p + _q, _p - _q, _p * _q]),
        ("out_NAME of one output", ["s"], READ + " out_s = a + b;", [_p + _q]),
    ])
    def test_several_outputs_against_numpy(self, name, outputs, body, wants):
        inputs = ["p=" + self.save("p.npy", _p), "q=" + self.save("q.npy", _q)]
        args = sum((["-o", "%s=%s" % (o, self.path(o + ".npy"))] for o in outputs), [])
        self.ok(*inputs, *args, "-k", body)
        for output, want in zip(outputs, wants):
            np.testing.assert_array_equal(np.load(self.path(output + ".npy")), want, output)

    def test_png_output_and_frames_take_the_named_output(self):
        u = np.random.default_rng(8).uniform(0, 1, (4, 6, 4)).astype(np.float32)
        frames = self.path("frames")
        os.mkdir(frames)
        png = self.path("b.png")
        self.ok("u=" + self.save("u.npy", u), "-o", "a=" + self.path("a.npy"), "-o",
                "b=" + self.path("b.npy"), "--png-output", "b", "--png", png, "--iterations", "2",
                "--feedback", "a=u", "--frames", frames,
                "-k", " vec4 x = texture2D(u, location);\n out_a = x + 0.25;\n out_b = x * 0.5;")
        assert sorted(os.listdir(frames)) == ["b-1.png", "b-2.png"]
        assert read_bytes(os.path.join(frames, "b-2.png")) == read_bytes(png)
        b = np.load(self.path("b.npy"))
        np.testing.assert_array_equal(b, (u + np.float32(0.25)) * np.float32(0.5))
        raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True,
                             check=True).stdout
        expected = np.floor(np.clip(b, 0, 1) * np.float32(255) + np.float32(0.5))  # row 0 on top
        np.testing.assert_array_equal(np.frombuffer(raw, np.uint8).reshape(4, 6, 4), expected)

