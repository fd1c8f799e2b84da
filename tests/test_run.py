"""gpgpu-run against real NumPy: round trips, bad inputs, --timed, --show, the GL APIs."""

import math
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import numpy as np
from PIL import Image

from xharness import OnDisplay, VirtualDisplay

RUN = os.environ["GPGPU_RUN"]
EARLIER = b"earlier"
# gpgpu-run's own environment with no X server to reach: it runs headless.
HEADLESS_ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
# The GL APIs a headless run can speak, the first the one every other test runs on.
GL_APIS = ("compat", "core", "gles")
# What --gl-info prints, a "name: value" line each, in this order.
GL_INFO_NAMES = ["api", "GL_VERSION", "GL_RENDERER", "GL_SHADING_LANGUAGE_VERSION",
                 "max texture size", "texture units", "draw buffers", "loop cap", "render formats",
                 "zero edges"]
# Each API's GL_VERSION and GL_SHADING_LANGUAGE_VERSION as Mesa gives them.
GL_VERSIONS = {
    "compat": (r"^\d+\.\d+ \(Compatibility Profile\) Mesa ", r"^\d+\.\d+$"),
    "core": (r"^\d+\.\d+ \(Core Profile\) Mesa ", r"^\d+\.\d+$"),
    "gles": (r"^OpenGL ES 3\.\d+ Mesa ", r"^OpenGL ES GLSL ES 3\.\d+$"),
}


class RunFixture(OnDisplay):
    """A scratch folder and gpgpu-run, run headless."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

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
            self.assertEqual(f.read(), EARLIER)

    def assert_no_temporary(self):
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])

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
        env = dict({"DISPLAY": None, "XAUTHORITY": None}, **(env or {}))
        return self.x.run([RUN, *args], env, **kwargs)

    def start(self, args, **kwargs):
        """Starts a program headless; however the test ends, the program is ended and its
        pipes closed."""
        run = subprocess.Popen(args, env=HEADLESS_ENV, **kwargs)
        self.addCleanup(end_process, run)
        return run

    def ok(self, *args):
        result = self.run_tool(*args)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result



class RunTest(RunFixture):
    def test_round_trips_against_numpy(self):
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
        for name, inputs, kernel, expected in cases:
            with self.subTest(name):
                args = ["%s=%s" % (n, self.save(n + ".npy", a)) for n, a in inputs]
                # "result", the name of a kernel's one unnamed output, is an output's name too.
                self.ok(*args, "-o", "result=" + self.path("out.npy"), *kernel)
                got = np.load(self.path("out.npy"))
                self.assertEqual(got.dtype, np.float32)
                self.assertEqual(got.shape, inputs[0][1].shape)
                np.testing.assert_array_equal(got, expected)

    def some_values(self, shape, dtype, rng):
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

    def test_every_dtype_and_shape_comes_back_bit_for_bit(self):
        rng = np.random.default_rng(17)
        shapes = [(1, 1), (37, 53), (1, 1, 1), (37, 53, 1), (37, 53, 2), (53, 37, 3), (37, 53, 4),
                  (1001,), (1,)]
        for dtype in (np.float32, np.float16, np.uint8):
            for shape in shapes:
                with self.subTest(dtype=np.dtype(dtype).name, shape=shape):
                    x = self.some_values(shape, dtype, rng)
                    self.ok("x=" + self.save("x.npy", x), "-o", "y=" + self.path("y.npy"),
                            "-k", " gl_FragColor = texture2D(x, location);")
                    got = np.load(self.path("y.npy"))
                    self.assertEqual((got.dtype, got.shape), (x.dtype, x.shape))
                    self.assertEqual(got.tobytes(), x.tobytes())

    def test_kernels_over_one_and_three_channels_against_numpy(self):
        rng = np.random.default_rng(18)
        grey = rng.uniform(-4, 4, (37, 53)).astype(np.float32)
        rgb = rng.uniform(-4, 4, (37, 53, 3)).astype(np.float16)
        bytes_ = rng.integers(0, 256, (37, 53, 3)).astype(np.uint8)
        zeros = np.zeros((37, 53, 4), np.float32)
        # (case, inputs, the output's type, kernel, expected, steps it may be off by: a
        # float16 output is rounded from float32 as the GL rounds it, and a uint8 input
        # read as k / 255 to within a step)
        cases = [
            ("one channel", [("x", grey)], "", " gl_FragColor = 2.0 * texture2D(x, location) + 1.0;",
             2 * grey + np.float32(1), 0),
            # A one-channel input read into four: the channels it lacks as GL gives them.
            ("one channel read as a vec4", [("z", zeros), ("x", grey)], "",
             " gl_FragColor = texture2D(z, location) + texture2D(x, location);",
             np.stack([grey, 0 * grey, 0 * grey, 0 * grey + 1], axis=-1), 0),
            ("three float16 channels", [("x", rgb)], "",
             " vec4 v = texture2D(x, location);\n gl_FragColor = v * v - 1.0;",
             (rgb.astype(np.float32) ** 2 - 1).astype(np.float16), 1),
            ("three uint8 channels, float32 out", [("x", bytes_)], ":float32",
             " gl_FragColor = texture2D(x, location).bgra;",
             bytes_[..., ::-1].astype(np.float32) / np.float32(255), 1),
        ]
        for case, inputs, type_, body, expected, ulps in cases:
            with self.subTest(case):
                args = ["%s=%s" % (n, self.save(n + ".npy", a)) for n, a in inputs]
                self.ok(*args, "-o", "y=" + self.path("y.npy") + type_, "-k", body)
                got = np.load(self.path("y.npy"))
                self.assertEqual((got.dtype, got.shape), (expected.dtype, expected.shape))
                if ulps:
                    step = np.spacing(np.abs(expected)).astype(np.float64)
                    np.testing.assert_array_less(np.abs(got.astype(np.float64) - expected),
                                                 ulps * step * 1.0001)
                else:
                    np.testing.assert_array_equal(got, expected)

    def test_output_types_against_numpy(self):
        k = np.arange(256, dtype=np.float32)
        # Every byte, halfway between each two, 0, 1 and values outside [0, 1].
        v = np.concatenate([k / 255, (k + np.float32(0.5)) / 255, [0, 1, 0.5, -1, -1e-3, 1 + 1e-3,
                                                                    2, np.inf, -np.inf]])
        v = v.astype(np.float32).reshape(1, -1)
        scaled = np.clip(v, 0, 1) * np.float32(255)
        x = self.save("v.npy", v)
        for spelling in ("uint8", "float16", "float32"):
            with self.subTest(spelling):
                self.ok("x=" + x, "-o", "y=%s:%s" % (self.path("y.npy"), spelling),
                        "-k", " gl_FragColor = texture2D(x, location);")
                got = np.load(self.path("y.npy"))
                self.assertEqual((got.dtype, got.shape), (np.dtype(spelling), v.shape))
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

    def test_size_option_and_location(self):
        # The result takes the size, and the first input's channels and dtype.
        for first, shape in [(np.zeros((2, 2, 4), np.float32), (3, 5, 4)),
                             (np.zeros((2, 2), np.float16), (3, 5)),
                             (np.zeros((2, 2, 2), np.float32), (3, 5, 2)),
                             (np.zeros(9, np.float32), (3, 5, 4))]:
            with self.subTest(first=first.shape, dtype=first.dtype.name):
                src = self.save("p.npy", first)
                self.ok("p=" + src, "-o", "res=" + self.path("out.npy"), "--size", "5x3",
                        "--resample", "p", "-k",
                        " gl_FragColor = vec4(location, 0.0, 1.0) + 0.0 * texture2D(p, location);\n")
                got = np.load(self.path("out.npy"))
                self.assertEqual((got.shape, got.dtype), (shape, first.dtype))
                got = got.reshape(3, 5, -1).astype(np.float32)
                j, i = np.mgrid[0:3, 0:5]
                np.testing.assert_allclose(got[..., 0], (i + 0.5) / 5, atol=1e-6 if
                                           first.dtype == np.float32 else 1e-3)
                if got.shape[-1] > 1:
                    np.testing.assert_allclose(got[..., 1], (j + 0.5) / 3, atol=1e-6)

    def test_png_is_the_clamped_result_row_0_on_top(self):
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
        for case, array, mode in cases:
            with self.subTest(case):
                png = self.path("out.png")
                self.ok("p=" + self.save("p.npy", array), "-o", "res=" + self.path("out.npy"),
                        "--png", png, "-k", " gl_FragColor = texture2D(p, location);\n")
                with Image.open(png) as image:
                    self.assertEqual((image.format, image.mode, image.size),
                                     ("PNG", mode, (array.shape[1], array.shape[0])))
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
        self.assertEqual(os.listdir(self.dir), ["p.npy"])  # no temporary file left

    def test_float64_beyond_float32_is_refused_and_the_rest_rounds_as_numpy(self):
        big = np.float64(np.finfo(np.float32).max)
        # Up to the midpoint past FLT_MAX a value rounds to FLT_MAX, as NumPy's does.
        x = np.array([3.5e38 / 2, -big, big * (1 + 2.0 ** -25), np.nan, -np.inf, 1.5], np.float64)
        result = self.ok("x=" + self.save("x.npy", x), "-o", "y=" + self.path("y.npy"),
                         "-k", " gl_FragColor = texture2D(x, location);")
        self.assertEqual(result.stderr.decode(), "")
        np.testing.assert_array_equal(np.load(self.path("y.npy")), x.astype(np.float32))
        # A finite value that would become an infinity is refused by its place, as in Python.
        for value, place in ((1e300, "(0, 1)"), (-1e39, "(0, 1)"), (big * (1 + 2.0 ** -24), "(0, 1)")):
            bad = np.array([[1.0, value], [2.0, 3.0]], np.float64)
            result = self.run_tool("x=" + self.save("x.npy", bad), "-o", "y=" + self.path("y.npy"),
                                   "-k", " gl_FragColor = texture2D(x, location);")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("the float64 data holds ", result.stderr.decode())
            self.assertIn(" at %s, beyond float32's range" % place, result.stderr.decode())

    def test_version(self):
        result = self.ok("--version")
        self.assertRegex(result.stdout.decode(), r"^gpgpu-run \d+\.\d+\.\d+\S*\n$")

    def help_examples(self):
        """The command lines at the end of --help, each as a shell reads it."""
        examples = self.ok("--help").stdout.decode().partition("\nExamples")[2]
        lines = [line for line in examples.splitlines()[1:] if not line.lstrip().startswith("#")]
        commands = "\n".join(lines).split("\n  gpgpu-run ")
        return ["gpgpu-run " + c.strip().removeprefix("gpgpu-run ") for c in commands]

    def test_help_examples_work_as_written(self):
        rng = np.random.default_rng(15)
        x, y, u = (rng.uniform(0, 1, (6, 8, 4)).astype(np.float32) for _ in range(3))
        for name, array in zip("xyu", (x, y, u)):
            self.save(name + ".npy", array)
        blurred = u
        for _ in range(100):
            blurred = (np.roll(blurred, 1, 1) + blurred + np.roll(blurred, -1, 1)) / np.float32(3)
        # What each one writes or prints, by the file it writes or the op it prints.
        wants = {"sum.npy": x + y, "scaled.npy": np.float32(2.5) * x, "v.npy": blurred,
                 "--reduce sum": (x * y).sum(axis=(0, 1)), "--gl-info": GL_INFO_NAMES}
        examples = self.help_examples()
        self.assertEqual(len(examples), len(wants), examples)
        env = {"DISPLAY": None, "XAUTHORITY": None,
               "PATH": os.path.dirname(RUN) + os.pathsep + os.environ["PATH"]}
        for example in examples:
            with self.subTest(example.splitlines()[0]):
                result = self.x.run(["sh", "-c", example], env, cwd=self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                [(made, want)] = [(m, w) for m, w in wants.items() if m in example]
                if made == "--gl-info":
                    self.assertEqual([line.partition(": ")[0] for line in
                                      result.stdout.decode().splitlines()], want)
                    continue
                got = (np.load(self.path(made)) if made.endswith(".npy") else
                       [float(v) for v in result.stdout.split()])
                np.testing.assert_allclose(got, want, rtol=1e-5)

    def test_the_manual_page_renders_with_every_option_and_the_examples(self):
        if not shutil.which("man"):
            self.skipTest("no man program (Debian's man-db) to render the manual page with")
        page = os.path.join(os.path.dirname(RUN), "gpgpu-run.1")
        result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                env=dict(os.environ, LC_ALL="C", MANWIDTH="80"), timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        text = " ".join(result.stdout.split())
        version = self.ok("--version").stdout.decode().strip()
        self.assertIn(version, text)
        usage = self.ok("--help").stdout.decode().partition("\nExamples")[0]
        options = re.findall(r"^ +(?:-\w,)?(--[\w-]+)", usage, re.MULTILINE)
        self.assertGreater(len(options), 20)
        for option in options:
            self.assertIn(option, text)
        for example in self.help_examples():
            self.assertIn(" ".join(example.split()), text)

    def test_parameters_against_numpy(self):
        p = np.random.default_rng(4).integers(-8, 8, (3, 5, 4)).astype(np.float32)
        src = self.save("p.npy", p)
        cases = [
            ("float", ["--param", "a=2.5"], "a * P", np.float32(2.5) * p),
            ("vec2", ["--param", "w=1.5,-2"], "P + vec4(w, w)", p + np.float32([1.5, -2, 1.5, -2])),
            ("vec3", ["--param", "w=1,2,3"], "vec4(w, 1.0) * P", p * np.float32([1, 2, 3, 1])),
            ("vec4", ["--param", "w=0.5,2,-3,4e1"], "w * P", p * np.float32([0.5, 2, -3, 40])),
            ("int", ["--param-int", "n=-3"], "P + float(n)", p - 3),
            # As Python's float() reads them, and as the library passes them on.
            ("infinity and NaN", ["--param", "w=inf,-inf,nan,1e-50"], "P + w",
             p + np.float32([np.inf, -np.inf, np.nan, 0])),
            ("several", ["--param", "a=2", "--param-int", "n=7", "--param", "b=0.25"],
             "a * P + float(n) * b", 2 * p + np.float32(1.75)),
            ("the pass number of a single pass", [], "P + float(passNumber)", p + 1),
        ]
        for name, params, expression, want in cases:
            with self.subTest(name):
                body = " gl_FragColor = %s;" % expression.replace("P", "texture2D(p, location)")
                self.ok("p=" + src, "-o", "r=" + self.path("r.npy"), "-k", body, *params)
                np.testing.assert_array_equal(np.load(self.path("r.npy")), want)

    def test_several_outputs_against_numpy(self):
        rng = np.random.default_rng(6)
        p, q = (rng.integers(-8, 8, (3, 5, 4)).astype(np.float32) for _ in range(2))
        read = " vec4 a = texture2D(p, location), b = texture2D(q, location);\n"
        cases = [
            ("out_NAME", ["s", "d"], read + " out_s = a + b;\n out_d = a - b;", [p + q, p - q]),
            ("gl_FragData", ["s", "d"], read + " gl_FragData[1] = a - b;\n gl_FragData[0] = a + b;",
             [p + q, p - q]),
            ("three", ["s", "d", "m"], read + " out_m = a * b;\n out_d = a - b;\n out_s = a + b;",
             [p + q, p - q, p * q]),
            ("out_NAME of one output", ["s"], read + " out_s = a + b;", [p + q]),
        ]
        inputs = ["p=" + self.save("p.npy", p), "q=" + self.save("q.npy", q)]
        for name, outputs, body, wants in cases:
            with self.subTest(name):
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
        self.assertEqual(sorted(os.listdir(frames)), ["b-1.png", "b-2.png"])
        self.assertEqual(read_bytes(os.path.join(frames, "b-2.png")), read_bytes(png))
        b = np.load(self.path("b.npy"))
        np.testing.assert_array_equal(b, (u + np.float32(0.25)) * np.float32(0.5))
        raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True,
                             check=True).stdout
        expected = np.floor(np.clip(b, 0, 1) * np.float32(255) + np.float32(0.5))  # row 0 on top
        np.testing.assert_array_equal(np.frombuffer(raw, np.uint8).reshape(4, 6, 4), expected)

    def test_edges_against_numpy_pad(self):
        p = np.random.default_rng(9).integers(0, 8, (5, 7, 4)).astype(np.float32)
        src = self.save("p.npy", p)
        # Two texels past each edge, each direction weighted apart.
        body = """ vec2 dx = vec2(2.0 * pScale.x, 0.0), dy = vec2(0.0, 2.0 * pScale.y);
 gl_FragColor = texture2D(p, location - dx) + 8.0 * texture2D(p, location + dx)
     + 64.0 * texture2D(p, location - dy) + 512.0 * texture2D(p, location + dy);
"""
        for mode, pad in (("clamp", "edge"), ("wrap", "wrap"), ("mirror", "symmetric"),
                          ("zero", "constant")):
            with self.subTest(mode):
                self.ok("p=" + src, "-o", "r=" + self.path("r.npy"), "--edges", "p=" + mode,
                        "-k", body)
                q = np.pad(p, ((2, 2), (2, 2), (0, 0)), mode=pad)
                want = q[2:-2, :-4] + 8 * q[2:-2, 4:] + 64 * q[:-4, 2:-2] + 512 * q[4:, 2:-2]
                np.testing.assert_array_equal(np.load(self.path("r.npy")), want)

    def test_resample_samples_nearest(self):
        rng = np.random.default_rng(10)
        p = rng.integers(0, 8, (4, 6, 4)).astype(np.float32)
        q = rng.integers(0, 8, (2, 3, 4)).astype(np.float32)
        self.ok("p=" + self.save("p.npy", p), "q=" + self.save("q.npy", q), "--resample", "q",
                "-o", "r=" + self.path("r.npy"),
                "-k", " gl_FragColor = texture2D(p, location) + 16.0 * texture2D(q, location);")
        np.testing.assert_array_equal(np.load(self.path("r.npy")),
                                      p + 16 * q.repeat(2, axis=0).repeat(2, axis=1))

    def reduce(self, *args, channels=4):
        """The float32 values --reduce prints, one a channel (%.9g gives each back exactly)."""
        line = self.ok(*args).stdout.decode()
        self.assertRegex(line, r"^\S+( \S+){%d}\n$" % (channels - 1))
        return np.array([float(v) for v in line.split()]).astype(np.float32)

    def test_reduce_against_numpy(self):
        rng = np.random.default_rng(11)
        map_body = ["-k", " gl_FragColor = 2.0 * texture2D(x, location);"]
        variants = [("as it stands", [], 1), ("the body's result", map_body, 2),
                    ("the body's result, written too", map_body + ["-o", "y=" + self.path("y.npy")], 2)]
        for shape in [(1,), (7,), (16399,), (3, 5, 4), (257, 300, 4)]:
            for op in ("sum", "min", "max"):
                # Padding counted would show: a min of positive floats or a max of negative ones
                # would become 0.
                x = (rng.uniform(1, 2, shape) * (-1 if op == "max" else 1)).astype(np.float32)
                src = self.save("x.npy", x)
                for variant, extra, factor in variants[:3 if len(shape) == 1 else 2]:
                    with self.subTest(shape=shape, op=op, variant=variant):
                        got = self.reduce("x=" + src, "--reduce", op, *extra)
                        for c, channel in enumerate(np.float32(factor) * x.reshape(-1)[i::4]
                                                    for i in range(4)):
                            if op == "sum":
                                # The README's bound: about log2(n) + 2 roundings.
                                texels = -(-x.size // 4)
                                bound = (math.log2(texels) + 2) * 2.0 ** -24 * np.abs(channel).sum()
                                self.assertLessEqual(
                                    abs(np.float64(got[c]) - channel.astype(np.float64).sum()), bound)
                            else:
                                empty = np.inf if op == "min" else -np.inf
                                want = getattr(np, op)(channel) if channel.size else empty
                                self.assertEqual(got[c], want)
                        if extra[-2:-1] == ["-o"]:
                            np.testing.assert_array_equal(np.load(self.path("y.npy")), 2 * x)

    def test_reduce_nan_and_inf_as_numpy(self):
        x = np.array([[[np.nan, np.inf, np.inf, 1], [1, 2, -np.inf, 2], [3, -5, 0, -1]]], np.float32)
        src = self.save("x.npy", x)
        for op in ("sum", "min", "max"):
            with self.subTest(op), np.errstate(invalid="ignore"):
                want = [getattr(np, op)(x[..., c].astype(np.float64)) for c in range(4)]
                np.testing.assert_array_equal(self.reduce("x=" + src, "--reduce", op), want)

    def test_reduce_gives_one_number_a_channel(self):
        rng = np.random.default_rng(19)
        grey = rng.uniform(1, 2, (37, 53)).astype(np.float32)
        pairs = rng.uniform(1, 2, (5, 7, 2)).astype(np.float16)
        rgb = rng.integers(0, 256, (37, 53, 3)).astype(np.uint8)
        twice = ["-k", " gl_FragColor = 2.0 * texture2D(x, location);"]
        y = "y=" + self.path("y.npy")
        # (case, input, arguments, the values reduced: each channel's apart)
        cases = [
            ("(H, W) as it stands", grey, [], grey),
            ("(H, W, 2) float16 as it stands", pairs, [], pairs),
            # uint8 in its own units, 0 to 255, as NumPy's reductions of the bytes.
            ("(H, W, 3) uint8 as it stands", rgb, [], rgb),
            ("a body's result over (H, W), no output", grey, twice, 2 * grey),
            ("a uint8 output of floats", grey - 1, twice + ["-o", y + ":uint8"],
             np.rint(np.clip(2 * (grey - 1), 0, 1) * np.float32(255))),
            # The body's floats: each uint8 texel read as k / 255 (to a step).
            ("a body's result over (H, W, 3) uint8, in floats", rgb, twice,
             2 * rgb.astype(np.float32) / np.float32(255)),
        ]
        for case, x, extra, values in cases:
            src = self.save("x.npy", x)
            axes = (0, 1) if values.ndim == 3 else None
            for op in ("sum", "min", "max"):
                with self.subTest(case, op=op):
                    want = np.atleast_1d(getattr(np, op)(values.astype(np.float64), axis=axes))
                    got = self.reduce("x=" + src, "--reduce", op, *extra, channels=want.size)
                    # The sum within its bound of about log2(texels) + 2 roundings, a value
                    # read as k / 255 within one more.
                    floats = case.endswith("in floats")
                    bound = math.log2(values.size / want.size) + 2 + floats
                    # A uint8 array's bytes add as whole numbers: NumPy's sum exactly.
                    exact = (op != "sum" and not floats) or (x.dtype == np.uint8 and not extra)
                    np.testing.assert_allclose(got, want, rtol=0 if exact else bound * 2.0 ** -24)

    def bad_files(self):
        """Files that no run may accept, by name."""
        good = np.arange(16, dtype=np.float32).reshape(2, 2, 4)
        npy = self.save("good.npy", good)
        with open(npy, "rb") as f:
            raw = f.read()
        files = {
            "text.npy": b"just some text\n",
            "truncated.npy": raw[:-5],
            "longer.npy": raw + b"\0\0\0\0",
            "absurd-header.npy": b"\x93NUMPY\x02\x00\xf0\xff\xff\xff{}",
        }
        # A header naming a shape that needs absurd memory, with numpy's own padding.
        header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1099511627776, 1099511627776, 4), }"
        header = header.ljust(117) + "\n"
        files["absurd-shape.npy"] = b"\x93NUMPY\x01\x00" + bytes([len(header), 0]) + header.encode()
        for name, content in files.items():
            with open(self.path(name), "wb") as f:
                f.write(content)
        self.save("int32.npy", np.arange(8, dtype=np.int32))
        self.save("big-endian.npy", np.arange(8, dtype=">f4"))
        self.save("fortran.npy", np.asfortranarray(np.arange(24, dtype=np.float32).reshape(2, 3, 4)))
        self.save("five-channels.npy", np.zeros((2, 2, 5), np.float32))
        self.save("int64.npy", np.arange(8, dtype=np.int64))
        self.save("complex.npy", np.zeros(8, np.complex64))
        self.save("0-d.npy", np.float32(1))
        self.save("big-endian-half.npy", np.arange(8, dtype=">f2"))
        self.save("line.npy", np.zeros(8, np.float32))
        self.save("small.npy", np.zeros((1, 1, 4), np.float32))
        self.save("too-wide.npy", np.zeros((1, 16385, 4), np.float32))
        return npy

    def test_bad_inputs(self):
        good = self.bad_files()
        out = self.path("existing.npy")
        before = b"an earlier result that must survive"
        kernel = ["-k", " gl_FragColor = texture2D(p, location);\n"]
        standard = ["p=" + good, "-o", "res=" + out] + kernel
        cases = [
            ("unknown option", standard + ["--bogus"], r"not expected: --bogus"),
            ("missing value", ["p=" + good] + kernel + ["-o"], r"--output: 1 required"),
            ("no output", ["p=" + good] + kernel, r"--output is required"),
            ("no kernel", ["p=" + good, "-o", "res=" + out], r"--kernel or --kernel-file"),
            ("not NAME=PATH", [good, "-o", "res=" + out] + kernel, r"is not NAME=PATH\.npy"),
            ("not an identifier", ["2p=" + good, "-o", "res=" + out] + kernel,
             r"'2p' is not a GLSL identifier"),
            ("gl_ prefix", ["gl_p=" + good, "-o", "res=" + out] + kernel, r"reserved \(gl_ prefix\)"),
            ("location", ["p=" + good, "-o", "location=" + out] + kernel,
             r"output 'location=.*': the output name 'location' is the kernel's own: the texel's "
             r"coordinate for sampling the kernel's arrays$"),
            ("main", ["main=" + good, "-o", "res=" + out] + kernel, r"'main' is a reserved"),
            ("name twice", ["p=" + good, "p=" + good, "-o", "res=" + out] + kernel,
             r"the name 'p' is given twice \(as two inputs\)$"),
            ("scale clash", ["p=" + good, "pScale=" + good, "-o", "res=" + out] + kernel,
             r"the input name 'pScale' clashes with the scale uniform of the input 'p'$"),
            ("name too long", ["n" * 201 + "=" + good, "-o", "res=" + out] + kernel,
             r"the input name 'n{40}'\.\.\. is too long"),
            ("missing file", ["p=" + self.path("nope.npy"), "-o", "res=" + out] + kernel,
             r"nope\.npy': no such file"),
            ("a folder", ["p=" + self.dir, "-o", "res=" + out] + kernel, r"': not a regular file"),
            ("not .npy", ["p=" + self.path("text.npy"), "-o", "res=" + out] + kernel,
             r"text\.npy': not a \.npy file"),
            ("truncated", ["p=" + self.path("truncated.npy"), "-o", "res=" + out] + kernel,
             r"truncated: its header gives 64 bytes of data, the file holds 59"),
            ("header disagrees", ["p=" + self.path("longer.npy"), "-o", "res=" + out] + kernel,
             r"its header gives 64 bytes of data, the file holds 68"),
            ("absurd header length", ["p=" + self.path("absurd-header.npy"), "-o", "res=" + out] + kernel,
             r"header length \d+ is absurd"),
            ("absurd shape", ["p=" + self.path("absurd-shape.npy"), "-o", "res=" + out] + kernel,
             r"absurd"),
            # Dtypes, shapes and byte orders the library has no array for, in its sentences.
            ("int32", ["p=" + self.path("int32.npy"), "-o", "res=" + out] + kernel,
             r"dtype '<i4': 'int32' is not an array element type: give float32, float16 or uint8 "
             r"\(float64 is read as float32\)$"),
            ("int64", ["p=" + self.path("int64.npy"), "-o", "res=" + out] + kernel,
             r"int64\.npy': dtype '<i8': 'int64' is not an array element type: give float32, "
             r"float16 or uint8"),
            ("complex", ["p=" + self.path("complex.npy"), "-o", "res=" + out] + kernel,
             r"dtype '<c8': 'complex64' is not an array element type"),
            ("big-endian", ["p=" + self.path("big-endian.npy"), "-o", "res=" + out] + kernel,
             r"big-endian data \('>f4'\) is not supported"),
            ("big-endian float16", ["p=" + self.path("big-endian-half.npy"), "-o", "res=" + out]
             + kernel, r"big-endian data \('>f2'\) is not supported$"),
            ("Fortran order", ["p=" + self.path("fortran.npy"), "-o", "res=" + out] + kernel,
             r"Fortran order is not supported"),
            ("five channels", ["p=" + self.path("five-channels.npy"), "-o", "res=" + out] + kernel,
             r"five-channels\.npy': shape \(2, 2, 5\) cannot map to texels: give \(N,\), \(H, W\) "
             r"or \(H, W, C\) with C from 1 to 4$"),
            ("0-d", ["p=" + self.path("0-d.npy"), "-o", "res=" + out] + kernel,
             r"shape \(\) cannot map to texels"),
            ("an output type that is no element", standard + ["-o", "r=" + out + "2:int8"],
             r"output 'r=.*existing\.npy2:int8': 'int8' is not an array element type: give "
             r"float32, float16 or uint8$"),
            ("a picture of one dimension", ["p=" + self.path("line.npy"), "-o", "res=" + out,
                                            "--png", out + ".png"] + kernel,
             r"--png: a picture needs rows, and the one-dimensional shape \(8,\) has none of its "
             r"own: give the array the shape \(H, W\) or \(H, W, C\) of its picture$"),
            ("frames of one dimension", ["p=" + self.path("line.npy"), "-o", "res=" + out,
                                         "--frames", self.dir] + kernel,
             r"--frames: a picture needs rows, and the one-dimensional shape \(8,\) has none"),
            ("bad size", standard + ["--size", "3by4"], r"--size '3by4' is not WxH"),
            ("missing kernel file", ["p=" + good, "-o", "res=" + out, "-f", self.path("none.glsl")],
             r"kernel file '.*none\.glsl' cannot be read \(no such file\)"),
            ("output folder missing", ["p=" + good, "-o", "res=" + self.path("no/where.npy")] + kernel,
             r"its folder '.*/no' does not exist"),
            ("larger than GL allows", ["p=" + self.path("too-wide.npy"), "-o", "res=" + out] + kernel,
             r"input 'p' is 16385x1 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is \d+"),
            ("param not NAME=V", standard + ["--param", "a"], r"--param 'a' is not NAME=VALUE$"),
            ("param not a number", standard + ["--param", "a=1.5x"],
             r"--param 'a=1\.5x': '1\.5x' is not a number$"),
            ("param value left out", standard + ["--param", "a=1,,2"], r"'a=1,,2': '' is not a number$"),
            ("param blank", standard + ["--param", "a= 1"], r"' 1' is not a number$"),
            ("param five values", standard + ["--param", "a=1,2,3,4,5"],
             r"--param 'a=1,2,3,4,5': the parameter 'a' is given 5 numbers; a parameter takes 1 "
             r"to 4 \(an int or float, vec2, vec3 or vec4\)$"),
            ("param beyond float32", standard + ["--param", "a=1e39"],
             r"--param 'a=1e39': the parameter 'a' is given 1e\+39, beyond float32's range$"),
            # Beyond double's range too: as Python's 10**400 is refused, not an infinity.
            ("param beyond double", standard + ["--param", "a=-2.5e400"],
             r"--param 'a=-2\.5e400': the parameter 'a' is given -2\.5e\+400, beyond float32's "
             r"range$"),
            ("param-int not whole", standard + ["--param-int", "n=1.5"],
             r"--param-int 'n=1\.5': the parameter 'n' is an int and is given 1\.5, not a whole "
             r"number$"),
            ("param-int vector", standard + ["--param-int", "n=1,2"],
             r"--param-int 'n=1,2': the parameter 'n' is an int of 1 number and is given 2$"),
            ("param name", standard + ["--param", "2a=1"],
             r"--param '2a=1': the parameter name '2a' is not a GLSL identifier"),
            ("param keyword", standard + ["--param-int", "float=1"],
             r"--param-int 'float=1': the parameter name 'float' is a reserved GLSL word$"),
            ("param twice", standard + ["--param", "a=1", "--param-int", "a=2"],
             r"the name 'a' is given twice \(as two parameters\)$"),
            ("param named as an array", standard + ["--param", "p=1"],
             r"the name 'p' is given twice \(as an input and a parameter\)$"),
            ("input clashes with out_NAME", ["out_res=" + good] + standard,
             r"the input name 'out_res' clashes with the output 'res', which the body writes by "
             r"that name$"),
            ("two outputs, one file", standard + ["-o", "other=" + out],
             r"output '.*existing\.npy' is also the file of another output$"),
            ("gl_FragData past the output", ["p=" + good, "-o", "res=" + out, "-k",
                                             " gl_FragData[1] = texture2D(p, location);"],
             r"the kernel body writes gl_FragData\[1\], past its 1 output$"),
            ("gl_FragData past two outputs", ["p=" + good, "-o", "a=" + out, "-o", "b=" + out + "2",
                                              "-k", " out_a = vec4(1.0);\n gl_FragData [ 0x2 ] = "
                                              "vec4(0.0); // gl_FragData[1]"],
             r"the kernel body writes gl_FragData\[2\], past its 2 outputs$"),
            ("--png-output is no output", standard + ["--png-output", "p"],
             r"--png-output 'p' is not the name of an output$"),
            ("edges not NAME=MODE", standard + ["--edges", "wrap"], r"--edges 'wrap' is not NAME=MODE$"),
            ("edges of no input", standard + ["--edges", "res=wrap"],
             r"--edges 'res=wrap': 'res' is not the name of an input$"),
            ("edges twice", standard + ["--edges", "p=wrap", "--edges", "p=zero"],
             r"--edges 'p=zero': the edges of 'p' are given twice$"),
            ("--resample of no input", standard + ["--resample", "res"],
             r"--resample 'res' is not the name of an input$"),
            ("--png with no output", ["p=" + good, "--reduce", "sum", "--png", out] + kernel,
             r"--png needs an output \(-o NAME=PATH\.npy\)$"),
            ("--reduce of two inputs as they stand", ["p=" + good, "q=" + good, "--reduce", "max"],
             r"--reduce with no kernel reduces one input as it stands, and 2 are given$"),
            ("an output with no kernel", ["p=" + good, "-o", "res=" + out, "--reduce", "sum"],
             r"give the kernel body with --kernel or --kernel-file"),
            # The mistakes every front end refuses in the same words: the library's sentence,
            # after only the option it came in.
            ("a reserved word as a name", ["float=" + good, "-o", "res=" + out] + kernel,
             r"input 'float=.*': the input name 'float' is a reserved GLSL word$"),
            ("a parameter named as a scale uniform", standard + ["x=" + good, "--param", "xScale=1"],
             r"the parameter name 'xScale' clashes with the scale uniform of the input 'x'$"),
            ("a parameter named as the pass", standard + ["--param-int", "passNumber=1"],
             r"--param-int 'passNumber=1': the parameter name 'passNumber' is the kernel's own: "
             r"the number of the pass$"),
            ("an int out of range", standard + ["--param-int", "n=2147483648"],
             r"--param-int 'n=2147483648': the parameter 'n' is an int and is given 2147483648, "
             r"beyond int's range \(-2147483648 to 2147483647\)$"),
            ("an unknown edge", standard + ["--edges", "p=bounce"],
             r"--edges 'p=bounce': 'bounce' is not an edge mode: give clamp, wrap, mirror or zero$"),
            ("an unknown reduction", standard + ["--reduce", "mean"],
             r"--reduce 'mean' is not a reduction: give sum, min or max$"),
            ("mismatched grids", standard + ["q=" + self.path("small.npy")],
             r"the input 'q' is on a 1x1 texel grid and the output 'res' on 2x2; a pass reads "
             r"inputs of its outputs' grid unless it resamples them: name 'q' for resampling to "
             r"sample it over the output \(nearest texel\) \(--resample q\)$"),
            ("nine outputs", ["p=" + good, "-k", " out_a = vec4(1.0);"]
             + sum((["-o", "%s=%s%s" % (o, out, o)] for o in "abcdefghi"), []),
             r"the kernel has 9 outputs; this OpenGL draws 8 at once \(GL_MAX_DRAW_BUFFERS\)$"),
            ("an output that is also an input", ["p=" + good, "-o", "p=" + out] + kernel,
             r"the name 'p' is given twice \(as an input and an output\)$"),
        ]
        cases = [(name, args, message, None) for name, args, message in cases] + [
            # --show is refused before any input is read: this one does not exist.
            ("--show with no display", ["p=" + self.path("nope.npy"), "-o", "res=" + out, "--show"]
             + kernel, r"--show: no display to show the result on: set DISPLAY, or run under a "
                       r"virtual X server", {"DISPLAY": None}),
            ("--show on an unreachable display", standard + ["--show"],
             r"--show: cannot open display ':9999'", {"DISPLAY": ":9999"}),
            ("no headless OpenGL", standard,
             r"no headless OpenGL: GPGPU_EGL_DEVICE='9' is not 'surfaceless' or the index",
             {"GPGPU_EGL_DEVICE": "9"}),
            # The API asked for is the one a machine that cannot give it names.
            ("no headless OpenGL ES", standard + ["--gl-api", "gles"],
             r"no headless OpenGL ES 3: GPGPU_EGL_DEVICE='9' is not 'surfaceless' or the index",
             {"GPGPU_EGL_DEVICE": "9"}),
            ("an unknown GL API", standard + ["--gl-api", "GLES"],
             r"--gl-api 'GLES' is not a GL API: give compat, core or gles$", None),
            ("an unknown GL API for --gl-info", ["--gl-info", "--gl-api", "vulkan"],
             r"--gl-api 'vulkan' is not a GL API: give compat, core or gles$", None),
            ("GPGPU_GL_API naming no API", standard,
             r"GPGPU_GL_API='vulkan' is not a GL API: give compat, core or gles$",
             {"GPGPU_GL_API": "vulkan"}),
            # Before the display is looked at: the window's GL is the compatibility profile.
            ("--gl-api core with --show", standard + ["--show", "--gl-api", "core"],
             r"--gl-api core with --show: the window's GL is OpenGL \(compatibility profile\); "
             r"a context of OpenGL 3.3 core profile is headless$", {"DISPLAY": None}),
            ("--gl-api gles with --show", standard + ["--gl-api", "gles", "--show"],
             r"--gl-api gles with --show: the window's GL is ", {"DISPLAY": None}),
            ("--gl-info with an input", ["--gl-info", "p=" + good],
             r"--gl-info prints the GL a run would get and runs nothing: give it alone or with "
             r"--gl-api, without inputs$", None),
            ("--gl-info with a run's option", ["--gl-info", "--gl-api", "core", "-o", "res=" + out],
             r"give it alone or with --gl-api, without --output$", None),
            ("--gl-info with --show", ["--show", "--gl-info"], r"without --show$", None),
            ("no inputs and no --gl-info", ["--gl-api", "core"] + kernel,
             r"'inputs is required' \(see --help\)$", None),
        ]
        for name, args, message, env in cases:
            with self.subTest(name):
                with open(out, "wb") as f:
                    f.write(before)
                result = self.run_tool(*args, env=env)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertRegex(err, "^gpgpu-run: .*" + message)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assert_no_temporary()

    def test_misuse_is_refused(self):
        good = self.save("p.npy", np.ones((2, 2, 4), np.float32))
        out = self.path("existing.npy")
        many = ["p%d=%s" % (i, good) for i in range(200)]
        cases = [
            # (name, arguments, status, the one line on standard error)
            ("reads its own output", ["p=" + good, "-o", "res=" + out, "-k",
                                      " gl_FragColor = texture2D(res, location) + 1.0;\n"], 2,
             "the kernel into 'res' samples 'res' itself; a pass cannot read the array it "
             "writes (read a copy of it instead)"),
            ("empty body", ["p=" + good, "-o", "res=" + out, "-k", " \n"], 2,
             "the kernel body is empty"),
            ("writes nothing", ["p=" + good, "-o", "res=" + out, "-k",
                                " vec4 v = texture2D(p, location); // gl_FragColor = v;\n"], 2,
             "the kernel body never writes gl_FragColor (outside comments), so every texel of "
             "the result would be 0"),
            ("more inputs than texture units", many + ["-o", "res=" + out, "-k",
                                                       " gl_FragColor = texture2D(p199, location);"],
             2, "200 inputs are more than this OpenGL's 192 texture units "
                "(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)"),
            ("output GL cannot allocate", ["p=" + good, "-o", "res=" + out, "--size", "12288x8192",
                                           "--resample", "p",
                                           "-k", " gl_FragColor = texture2D(p, location);"], 1,
             "OpenGL cannot make the array 'res' (12288x8192 texels, 1536.0 MiB): the renderer "
             "is out of memory (GL_OUT_OF_MEMORY)"),
        ]
        for name, args, status, line in cases:
            with self.subTest(name):
                self.earlier_output()
                result = self.run_tool(*args)
                self.assertEqual(result.stderr.decode(), "gpgpu-run: " + line + "\n")
                self.assertEqual((result.returncode, result.stdout), (status, b""))
                self.assert_untouched(out)
                self.assert_no_temporary()

    def test_hostile_inputs_and_outputs(self):
        good = self.save("p.npy", np.ones((2, 2, 4), np.float32))
        out = self.path("existing.npy")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        os.symlink("/proc/self/fd/1", self.path("to-stdout.npy"))
        raw = read_bytes(good)

        def npy(header, data=b""):
            header = header.ljust(117) + "\n"
            return b"\x93NUMPY\x01\x00" + bytes([len(header), 0]) + header.encode() + data
        files = {
            "minor9.npy": b"\x93NUMPY\x01\x09" + raw[8:],
            "no-comma.npy": npy("{'descr': '<f4', 'fortran_order': False, 'shape': (16), }",
                                bytes(64)),
            "escape.npy": npy("{'descr': '\x1b[31m<i4\n', 'fortran_order': False, 'shape': (4,), }"),
        }
        for name, content in files.items():
            with open(self.path(name), "wb") as f:
                f.write(content)
        # 64 GiB that the file system does not hold: refused before anything is read.
        with open(self.path("huge.npy"), "wb") as f:
            f.write(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (65536, 65536, 4), }"))
            f.truncate(128 + 65536 * 65536 * 16)
        kernel = ["-k", " gl_FragColor = texture2D(p, location);"]
        standard = ["p=" + good] + kernel
        # Files the run reads, under other names: a link, a hard link, and the text files.
        os.symlink(good, self.path("to-p.npy"))
        os.link(good, self.path("hard-p.npy"))
        for name in ("k.glsl", "pre.glsl"):
            with open(self.path(name), "w") as f:
                f.write(kernel[1] if name == "k.glsl" else "const float k = 1.0;\n")
        os.symlink(self.path("no/r.npy"), self.path("to-nowhere.npy"))
        os.symlink("loop-b", self.path("loop-a"))
        os.symlink("loop-a", self.path("loop-b"))
        cases = [
            ("a character device as output", standard + ["-o", "r=/dev/null"],
             r"output '/dev/null' exists and is not a regular file"),
            ("a FIFO as output", standard + ["-o", "r=" + fifo], r"output '.*fifo' exists and is "
                                                                  r"not a regular file"),
            ("a link to standard output", standard + ["-o", "r=" + self.path("to-stdout.npy")],
             r"exists and is not a regular file"),
            ("a FIFO as --png", standard + ["-o", "r=" + out, "--png", fifo],
             r"--png '.*fifo' exists and is not a regular file"),
            ("--png is the output", standard + ["-o", "r=" + out, "--png", out],
             r"--png '.*existing\.npy' is the output file itself"),
            ("--png is the output through a link", standard + ["-o", "r=" + out, "--png",
                                                              self.path("link.npy")],
             r"is the output file itself"),
            ("--png is an input", standard + ["-o", "r=" + out, "--png", good],
             r"--png '.*/p\.npy' would replace input 'p', which the run reads"),
            ("--png is an input through a link",
             standard + ["-o", "r=" + out, "--png", self.path("to-p.npy")],
             r"--png '.*/to-p\.npy' would replace input 'p', which the run reads"),
            ("--png is an input through a hard link",
             standard + ["-o", "r=" + out, "--png", self.path("hard-p.npy")],
             r"--png '.*/hard-p\.npy' would replace input 'p', which the run reads"),
            ("the output is the kernel file",
             ["p=" + good, "-o", "r=" + self.path("k.glsl"), "-f", self.path("k.glsl")],
             r"output '.*/k\.glsl' would replace the kernel file, which the run reads"),
            ("--png is the prelude file",
             standard + ["-o", "r=" + out, "--prelude-file", self.path("pre.glsl"), "--png",
                         self.path("pre.glsl")],
             r"--png '.*/pre\.glsl' would replace the prelude file, which the run reads"),
            ("a name past NAME_MAX", standard + ["-o", "r=" + self.path("n" * 256)],
             r"output '[^']{200}'\.\.\.: its name is 256 bytes, more than the 255 a file name "
             r"may have"),
            ("a --png name past NAME_MAX", standard + ["-o", "r=" + out, "--png", "m" * 256],
             r"--png 'm{200}'\.\.\.: its name is 256 bytes"),
            ("a folder name past NAME_MAX", standard + ["-o", "r=" + "f" * 256 + "/r.npy"],
             r"output 'f{200}'\.\.\.: a folder's name in its path is more than the 255 bytes"),
            ("a dangling link into no folder", standard + ["-o", "r=" + self.path("to-nowhere.npy")],
             r"output '.*/to-nowhere\.npy': its folder '.*/no' does not exist"),
            ("a loop of links", standard + ["-o", "r=" + self.path("loop-a")],
             r"output '.*/loop-a' cannot be examined \(Too many levels of symbolic links\)"),
            ("a FIFO as kernel file", ["p=" + good, "-o", "r=" + out, "-f", fifo],
             r"kernel file '.*fifo' cannot be read \(not a regular file\)"),
            ("a FIFO as prelude file", standard + ["-o", "r=" + out, "--prelude-file", fifo],
             r"prelude file '.*fifo' cannot be read"),
            ("a FIFO as input", ["p=" + fifo, "-o", "r=" + out] + kernel, r"not a regular file"),
            ("--size wraps", standard + ["-o", "r=" + out, "--size", "4294967297x1"],
             r"--size '4294967297x1' is not WxH"),
            ("--size with a blank", standard + ["-o", "r=" + out, "--size", " 2x2"], r"is not WxH"),
            ("--size with a blank inside", standard + ["-o", "r=" + out, "--size", "2x 2"],
             r"is not WxH"),
            ("--size with signs", standard + ["-o", "r=" + out, "--size", "+2x+2"], r"is not WxH"),
            ("version 1.9", ["p=" + self.path("minor9.npy"), "-o", "r=" + out] + kernel,
             r"unsupported \.npy format version 1\.9"),
            ("(16) is not a tuple", ["p=" + self.path("no-comma.npy"), "-o", "r=" + out] + kernel,
             r"header 'shape' \(N\) is not a tuple \(N,\)"),
            ("escapes in the header", ["p=" + self.path("escape.npy"), "-o", "r=" + out] + kernel,
             r"'\\x1b\[31m<i4\\n' is not an array element type: give float32, float16 or uint8"),
            ("a 64 GiB input", ["p=" + self.path("huge.npy"), "-o", "r=" + out] + kernel,
             r"input 'p' is 65536x65536 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is 16384"),
            ("a kernel file name with control bytes",
             ["p=" + good, "-o", "r=" + out, "-f", self.path("\x1b]0;x\x07")],
             r"kernel file '.*\\x1b\]0;x\\x07' cannot be read"),
            ("a kernel file name with a backslash and UTF-8",
             ["p=" + good, "-o", "r=" + out, "-f", self.path("a\\b\u00e9")],
             r"kernel file '.*/a\\x5cb\\xc3\\xa9' cannot be read \(no such file\)"),
            ("a kernel file name past the quoted length",
             ["p=" + good, "-o", "r=" + out, "-f", self.path("n" * 250)],
             r"kernel file '[^']{200}'\.\.\. cannot be read"),
        ]
        os.symlink(out, self.path("link.npy"))
        for name, args, message in cases:
            with self.subTest(name):
                self.earlier_output()
                os.chmod(out, 0o600)
                before = self.files_now()
                result = self.run_tool(*args, timeout=20)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertRegex(err, "^gpgpu-run: .*" + message)
                self.assertEqual(self.files_now(), before)
                self.assert_untouched(out)
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
                self.assert_no_temporary()

    def test_replacing_keeps_mode_and_links_and_long_names_work(self):
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        out = self.path("kept.npy")
        with open(out, "wb") as f:
            f.write(b"earlier")
        os.chmod(out, 0o640)
        os.symlink(out, self.path("link.npy"))
        long_name = self.path("n" * 251 + ".npy")  # 255 bytes, as long as a name may be
        old_umask = os.umask(0o077)
        try:
            self.ok("p=" + good, "-o", "r=" + self.path("link.npy"), "--png", long_name,
                    "-k", " gl_FragColor = texture2D(p, location) * 0.25;")
        finally:
            os.umask(old_umask)
        np.testing.assert_array_equal(np.load(out), np.full((1, 2, 4), 0.75, np.float32))
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        self.assertTrue(os.path.islink(self.path("link.npy")))
        self.assertEqual(os.stat(long_name).st_mode & 0o777, 0o600)  # a new file takes the umask
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [])

    def test_dangling_links_get_the_file_they_name(self):
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        os.mkdir(self.path("sub"))
        os.symlink("../chained.npy", self.path("sub/next"))
        cases = [
            # (the link, what it holds, the file it names)
            ("relative.npy", "made.npy", self.path("made.npy")),
            ("absolute.npy", self.path("sub/absolute.npy"), self.path("sub/absolute.npy")),
            ("to-a-dangling-link.npy", "sub/next", self.path("chained.npy")),
        ]
        for link, target, made in cases:
            with self.subTest(link):
                os.symlink(target, self.path(link))
                self.ok("p=" + good, "-o", "r=" + self.path(link),
                        "-k", " gl_FragColor = texture2D(p, location) * 0.5;")
                self.assertEqual(os.readlink(self.path(link)), target)  # still the link it was
                np.testing.assert_array_equal(np.load(made), np.full((1, 2, 4), 1.5, np.float32))
                self.assert_no_temporary()

    def test_replacing_keeps_the_set_id_bits_and_the_owner(self):
        if os.geteuid() != 0:
            self.skipTest("giving files to another user needs root")
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        kept = {"setid.npy": (0o6755, 65534, 65534), "setgid.png": (0o2640, 0, 65534)}
        for name, (mode, uid, gid) in kept.items():
            with open(self.path(name), "wb") as f:
                f.write(EARLIER)
            os.chown(self.path(name), uid, gid)
            os.chmod(self.path(name), mode)
        self.ok("p=" + good, "-o", "r=" + self.path("setid.npy"), "--png", self.path("setgid.png"),
                "-k", " gl_FragColor = texture2D(p, location);")
        for name, (mode, uid, gid) in kept.items():
            info = os.stat(self.path(name))
            self.assertEqual((oct(info.st_mode & 0o7777), info.st_uid, info.st_gid),
                             (oct(mode), uid, gid), name)
            self.assertNotEqual(read_bytes(self.path(name)), EARLIER)

    def run_as_nobody(self, *args):
        return self.x.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", RUN,
                           *args], {"DISPLAY": None, "XAUTHORITY": None})

    def test_write_protected_outputs_are_replaced_only_with_force(self):
        # As cp does: a user's run leaves a file it may not write to, unless
        # --force. Root may write to any, so the test runs as nobody.
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        os.chmod(self.dir, 0o777)
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        frames = self.path("frames")
        os.mkdir(frames)
        os.chmod(frames, 0o777)
        files = {"own.npy": (0o444, 65534), "roots.npy": (0o644, 0),
                 "frames/v-1.png": (0o444, 65534)}
        for name, (mode, uid) in files.items():
            with open(self.path(name), "wb") as f:
                f.write(EARLIER)
            os.chown(self.path(name), uid, uid)
            os.chmod(self.path(name), mode)
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 2.0;"]
        new = "v=" + self.path("new.npy")
        cases = [
            ("its own file, mode 0444", ["-o", "v=" + self.path("own.npy")],
             "output '%s' is write-protected (mode 0444): --force replaces it" % self.path("own.npy")),
            ("root's file", ["-o", "v=" + self.path("roots.npy")],
             "output '%s' is write-protected (mode 0644): --force replaces it"
             % self.path("roots.npy")),
            ("--png", ["-o", new, "--png", self.path("own.npy")],
             "--png '%s' is write-protected (mode 0444): --force replaces it" % self.path("own.npy")),
            ("a frame", ["-o", new, "--frames", frames],
             "frame '%s/v-1.png' is write-protected (mode 0444): --force replaces it" % frames),
        ]
        for name, args, line in cases:
            with self.subTest(name):
                before = self.files_now()
                result = self.run_as_nobody("p=" + good, *args, *kernel)
                self.assertEqual((result.stderr.decode(), result.returncode),
                                 ("gpgpu-run: " + line + "\n", 2))
                self.assertEqual(self.files_now(), before)
        result = self.run_as_nobody("p=" + good, "-o", "v=" + self.path("own.npy"), "--force",
                                    *kernel)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        # Root replaces a write-protected file without --force, as cp does.
        self.ok("p=" + good, "-o", "v=" + self.path("roots.npy"), *kernel)
        for name in ("own.npy", "roots.npy"):
            np.testing.assert_array_equal(np.load(self.path(name)), np.full((1, 2, 4), 6, np.float32))
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, files[name][0])
        self.assert_no_temporary()

    def test_no_sync_writes_what_a_synced_run_writes(self):
        rng = np.random.default_rng(11)
        src = self.save("p.npy", rng.standard_normal((3, 5, 4)).astype(np.float32))
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 3.0 + 1.0;"]
        self.ok("p=" + src, "-o", "r=" + self.path("synced.npy"), *kernel)
        want = read_bytes(self.path("synced.npy"))
        existing = self.earlier_output()
        os.chmod(existing, 0o640)
        os.symlink(existing, self.path("link.npy"))
        cases = [("a new file", self.path("new.npy"), self.path("new.npy")),
                 ("a file replaced, its mode kept", existing, existing),
                 ("a file replaced through a link", self.path("link.npy"), existing),
                 ("the input itself", src, src)]
        for name, given, written in cases:
            with self.subTest(name):
                self.ok("p=" + src, "-o", "r=" + given, "--no-sync", *kernel)
                self.assertEqual(read_bytes(written), want)
                self.assert_no_temporary()
        self.assertEqual(os.stat(existing).st_mode & 0o777, 0o640)
        self.assertTrue(os.path.islink(self.path("link.npy")))

    def test_standard_output_that_cannot_be_written(self):
        good = self.save("p.npy", np.ones((1, 2, 4), np.float32))
        out = self.earlier_output()
        with open("/dev/full", "wb") as full:
            result = subprocess.run(
                [RUN, "p=" + good, "-o", "r=" + out, "--timed", "-k",
                 " gl_FragColor = texture2D(p, location);"], stdout=full, stderr=subprocess.PIPE,
                env=HEADLESS_ENV, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr.decode(), r"^gpgpu-run: cannot write standard output "
                                                 r"\([^\n]+\)\n$")
        self.assert_untouched(out)

    def test_interrupted_write_leaves_nothing_behind(self):
        good = self.save("p.npy", np.ones((1, 1, 4), np.float32))
        limit = 4 << 20

        def no_core():  # SIGQUIT, SIGXCPU and SIGXFSZ would dump one
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        def limit_file_size():  # ulimit -f: the write past it raises SIGXFSZ in the run itself
            no_core()
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        # Every signal the run handles, raised by the run on itself (GPGPU_RUN_TEST_RAISE)
        # the moment its temporary exists and before it is recorded for removal: the
        # one moment it could be left behind. Then SIGXFSZ as a 16 MiB write meets the limit.
        handled = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                   signal.SIGXCPU, signal.SIGXFSZ)
        cases = [("%s as the temporary is made" % sig.name, sig,
                  {"GPGPU_RUN_TEST_RAISE": str(int(sig))}, no_core) for sig in handled]
        cases.append(("SIGXFSZ past ulimit -f", signal.SIGXFSZ, {}, limit_file_size))
        for name, sig, env, limits in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.dir)  # a case's leftover fails only that case
                out = os.path.join(folder, "existing.npy")
                with open(out, "wb") as f:
                    f.write(EARLIER)
                result = self.run_tool("p=" + good, "-o", "r=" + out, "--size", "1024x1024",
                                       "--resample", "p", "-k",
                                       " gl_FragColor = texture2D(p, location) + location.x;",
                                       env=env, preexec_fn=limits)
                self.assertEqual(result.returncode, -sig, result.stderr.decode())
                self.assertEqual(os.listdir(folder), ["existing.npy"])
                self.assert_untouched(out)

    def test_a_kernel_that_does_not_build_is_reported_on_standard_error(self):
        good = self.save("p.npy", np.zeros((1, 2, 4), np.float32))
        out = self.earlier_output()
        read = " gl_FragColor = texture2D(p, location);"
        build = "gpgpu-run: a GLSL shader did not build: "
        cases = [
            # (name, arguments, environment, where the report puts the first error, its
            # last line); standard output stays the results' alone.
            ("the body's first line", ["-o", "r=" + out, "-k", " gl_FragColor = this is not GLSL;"],
             {}, "kernel body, line 1", build + "kernel body line 1 (0:1(17): error: illegal use "
                                                "of reserved word `this')"),
            # What `--reduce sum > sums.txt` would have collected.
            ("a reduction's body, line 2", ["--reduce", "sum", "-k", read + "\n this is not GLSL;"],
             {}, "kernel body, line 2", build + "kernel body line 2 (0:2(2): error: illegal use "
                                                "of reserved word `this')"),
            ("the prelude", ["-o", "r=" + out, "-p", "const float k = 1.0;\nfloat f() { return bad; }",
                             "-k", read], {}, "prelude, line 2",
             build + "prelude line 2 (0:2(20): error: `bad' undeclared)"),
            # Not a build failure: one line, its end naming this machine's GL.
            ("a GL without float textures", ["-o", "r=" + out, "-k", read],
             {"MESA_EXTENSION_OVERRIDE": "-GL_ARB_texture_float"}, None,
             "gpgpu-run: The float-texture extension GL_ARB_texture_float is missing; found "
             "OpenGL "),
        ]
        for name, args, env, where, last in cases:
            with self.subTest(name):
                result = self.run_tool("p=" + good, *args, env=env)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                report = result.stderr.decode()
                lines = report.splitlines()
                if where:
                    self.assertEqual(lines[-1], last)
                    # The whole shader, the body's own text in it, GL's log and where.
                    self.assertTrue(report.startswith("ERROR - Could not build GLSL shader: "))
                    for given in (args[i + 1] for i, a in enumerate(args) if a in ("-k", "-p")):
                        self.assertIn(given, report)
                    self.assertIn("\nERROR LOG:\n", report)
                    self.assertIn("the first error is in the %s)" % where, report)
                    self.assertNotIn("Press ENTER", report)  # nobody is at a terminal to press it
                else:
                    self.assertEqual(len(lines), 1, report)
                    self.assertTrue(lines[0].startswith(last), report)
                self.assert_untouched(out)
                self.assert_no_temporary()

    def test_gl_info_prints_each_apis_gl_and_needs_no_inputs(self):
        cases = [
            # (name, arguments, environment, the API it prints)
            ("the default", [], {}, "compat"),
            ("--gl-api compat", ["--gl-api", "compat"], {"GPGPU_GL_API": "core"}, "compat"),
            ("--gl-api core", ["--gl-api", "core"], {}, "core"),
            ("--gl-api gles", ["--gl-api", "gles"], {}, "gles"),
            ("GPGPU_GL_API", [], {"GPGPU_GL_API": "gles"}, "gles"),
            ("--gl-api over GPGPU_GL_API", ["--gl-api", "core"], {"GPGPU_GL_API": "gles"}, "core"),
        ]
        for name, args, env, api in cases:
            with self.subTest(name):
                result = self.run_tool("--gl-info", *args, env=dict({"GPGPU_GL_API": None}, **env))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = result.stdout.decode().splitlines()
                info = dict(line.split(": ", 1) for line in lines)
                self.assertEqual([line.partition(": ")[0] for line in lines], GL_INFO_NAMES)
                self.assertEqual(info["api"], api)
                version, glsl = GL_VERSIONS[api]
                self.assertRegex(info["GL_VERSION"], version)
                self.assertRegex(info["GL_SHADING_LANGUAGE_VERSION"], glsl)
                for number in ("max texture size", "texture units", "draw buffers"):
                    self.assertGreater(int(info[number]), 0, number)
                self.assertRegex(info["loop cap"], r"^(none below )?\d+$")
                self.assertRegex(info["render formats"], r"^(float32(, float16)?|float16|none)$")
                self.assertRegex(info["zero edges"], r"^(yes|no \(no GL_CLAMP_TO_BORDER\))$")

    def test_every_gl_api_gives_the_compat_result_bit_for_bit(self):
        rng = np.random.default_rng(16)
        # Fractions, not whole numbers: a fused or reordered operation would show.
        p, q = (rng.uniform(-4, 4, (9, 13, 4)).astype(np.float32) for _ in range(2))
        u = rng.uniform(0, 1, (40, 56, 4)).astype(np.float32)
        inputs = {"p": self.save("p.npy", p), "q": self.save("q.npy", q),
                  "u": self.save("u.npy", u), "g": self.save("g.npy", glider_at(3, 4))}
        runs = [
            # (name, inputs, outputs, the rest): each output and standard output compared.
            ("element-wise, two outputs and a reduction", "pq", ["s", "d"],
             ["-p", "vec4 f(vec4 a, vec4 b) { return a * b + k; }", "--param", "k=0.3",
              "--reduce", "sum", "-k",
              " vec4 a = texture2D(p, location), b = texture2D(q, location);\n"
              " gl_FragData[0] = f(a, b) / 3.0;\n gl_FragData[1] = sqrt(abs(a - b)) * exp(-b);"]),
            ("iterated heat, mirrored edges, a max every 10 passes", "u", ["v"],
             ["--iterations", "50", "--feedback", "u", "--edges", "u=mirror",
              "--reduce-every", "10", "max", "-k", HEAT]),
            ("iterated Life, a loop, wrapping edges", "g", ["next"],
             ["--iterations", "20", "--feedback", "g", "--edges", "g=wrap", "-k", LIFE]),
        ]
        for name, names, outputs, rest in runs:
            got = {}
            for api in GL_APIS:
                with self.subTest(name, api=api):
                    args = ["%s=%s" % (n, inputs[n]) for n in names]
                    for output in outputs:
                        args += ["-o", "%s=%s" % (output, self.path("%s-%s.npy" % (output, api)))]
                    result = self.run_tool(*args, *rest, "--gl-api", api)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    got[api] = [result.stdout] + [read_bytes(self.path("%s-%s.npy" % (o, api)))
                                                  for o in outputs]
                    self.assertEqual(got[api], got["compat"])
            with self.subTest(name, api="compat"):  # and the passes did run
                self.assertNotEqual(np.load(self.path(outputs[0] + "-compat.npy")).tobytes(),
                                    np.load(inputs[names[0]]).tobytes())

    def test_timed_prints_the_timing_line(self):
        src = self.save("p.npy", np.ones((2, 4, 4), np.float32))
        result = self.ok("p=" + src, "-o", "res=" + self.path("out.npy"), "--timed",
                         "-k", " gl_FragColor = texture2D(p, location) * 3.0;\n")
        self.assertRegex(result.stdout.decode(), r"^\d+\.\d{3} ms to draw 4x2 pixels: \d+\.\d{2} "
                                                 r"ns/pixel; \d+\.\d{2} Gpixels/second\n$")
        np.testing.assert_array_equal(np.load(self.path("out.npy")), np.full((2, 4, 4), 3, np.float32))

    def test_show_ends_on_a_key(self):
        data = np.array([[[0.2, 0.4, 0.6, 1], [1, 0, 0.8, 1]]], np.float32)
        src = self.save("p.npy", data)
        with VirtualDisplay() as x:  # its own server: the window is looked up by title
            program = x.start([RUN, "p=" + src, "-o", "shown=" + self.path("out.npy"), "--show",
                               "-k", " gl_FragColor = texture2D(p, location);\n"])
            finished = False
            try:
                self.assertEqual(program.next_line(), "Showing texture onscreen: shown...\n")
                window = x.find_window("shown")
                x.press_key(window)
                status, _ = program.finish()
                finished = True
                self.assertEqual(status, 0)
            finally:
                program.kill()
                if not finished:
                    program.finish()  # its reader thread reads standard output to the end
                program.process.stdout.close()
                program.process.stderr.close()
        np.testing.assert_array_equal(np.load(self.path("out.npy")), data)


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


def glider_at(row, column, size=16):
    cells = np.zeros((size, size, 4), np.float32)
    for r, c in GLIDER:
        cells[(row + r) % size, (column + c) % size] = 1
    return cells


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


class IterationTest(RunFixture):
    def test_heat_diffusion_matches_numpy(self):
        rng = np.random.default_rng(3)
        u = rng.uniform(0, 1, (40, 56, 4)).astype(np.float32)
        src = self.save("u.npy", u)
        for steps in (1, 25, 100):
            with self.subTest(steps=steps):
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
                self.assertGreater(np.abs(got - u).max(), 0.05)
        self.assertFalse(np.array_equal(np.load(self.path("v.npy")), heat_steps(u, 99)))

    def test_glider_after_four_and_eight_generations(self):
        src = self.save("g.npy", glider_at(5, 6))
        for generations, shift in ((4, 1), (8, 2)):
            with self.subTest(generations=generations):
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
        self.assertRegex(result.stdout.decode(), r"^\d+\.\d{3} ms to draw 4x2 pixels: \d+\.\d{2} "
                                                 r"ns/pixel; \d+\.\d{2} Gpixels/second\n$")
        np.testing.assert_array_equal(np.load(self.path("v.npy")), u + 5)

    def test_the_thread_count_chosen_leaves_results_bit_identical(self):
        # A thread for each 10 000 texels: none (the calling thread draws), two, then four.
        rng = np.random.default_rng(6)
        for side in (64, 128, 192):
            with self.subTest(side=side):
                src = self.save("u.npy", rng.uniform(0, 1, (side, side, 4)).astype(np.float32))
                outputs = []
                for threads in (None, "1"):
                    out = self.path("v%s.npy" % threads)
                    result = self.run_tool("u=" + src, "-o", "v=" + out, "-k", HEAT, "--iterations",
                                           "20", "--feedback", "u",
                                           env={"LP_NUM_THREADS": threads})
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    outputs.append(read_bytes(out))
                self.assertEqual(outputs[0], outputs[1])
                self.assertNotEqual(np.load(out).tobytes(), np.load(src).tobytes())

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
        self.assertEqual(len(set(outputs.values())), 1, list(outputs))

    def test_pass_number_counts_the_passes(self):
        u = np.arange(32, dtype=np.float32).reshape(2, 4, 4)
        src = self.save("u.npy", u)
        for passes in (1, 5):
            with self.subTest(passes=passes):
                self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "--iterations", str(passes),
                        "--feedback", "u", "-k", " gl_FragColor = texture2D(u, location) + "
                        "float(passNumber);")
                np.testing.assert_array_equal(np.load(self.path("v.npy")),
                                              u + passes * (passes + 1) // 2)

    def test_several_outputs_feed_back(self):
        rng = np.random.default_rng(12)
        u, w = (rng.integers(-4, 4, (3, 5, 4)).astype(np.float32) for _ in range(2))
        body = (" vec4 x = texture2D(u, location), y = texture2D(w, location);\n"
                " out_a = x + y;\n out_b = x - y;")

        def both(u, w, steps):  # a and b feed u and w
            for _ in range(steps):
                u, w = u + w, u - w
            return u, w

        def one(u, w, steps):  # a feeds u; b feeds nothing
            for _ in range(steps):
                a, b = u + w, u - w
                u = a
            return a, b
        inputs = ["u=" + self.save("u.npy", u), "w=" + self.save("w.npy", w)]
        for name, feedback, numpy in (("two pairs", ["a=u", "b=w"], both),
                                      ("one pair", ["a=u"], one)):
            with self.subTest(name):
                self.ok(*inputs, "-o", "a=" + self.path("a.npy"), "-o", "b=" + self.path("b.npy"),
                        "--iterations", "3", *sum((["--feedback", f] for f in feedback), []),
                        "-k", body)
                for output, want in zip("ab", numpy(u, w, 3)):
                    np.testing.assert_array_equal(np.load(self.path(output + ".npy")), want, output)

    def test_padding_reads_zeros_every_pass(self):
        # Ten floats: three texels, the last one half padding, which a pass writes into
        # and the next must read as zeros again.
        cases = [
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
        ]
        for name, x, passes, body, step, known in cases:
            with self.subTest(name):
                self.ok("x=" + self.save("x.npy", x), "-o", "x2=" + self.path("out.npy"),
                        "--iterations", str(passes), "--feedback", "x", "-k", body)
                want = texel_passes(x, step, passes)
                np.testing.assert_array_equal(want, np.float32(known))
                np.testing.assert_array_equal(np.load(self.path("out.npy")), want)

    def test_glider_crosses_the_edges_of_a_periodic_board(self):
        src = self.save("g.npy", glider_at(13, 12))
        for generations, shift in ((32, 8), (64, 16)):  # 16: once round the board
            with self.subTest(generations=generations):
                self.ok("g=" + src, "-o", "next=" + self.path("out.npy"), "-k", LIFE,
                        "--iterations", str(generations), "--feedback", "g", "--edges", "g=wrap")
                want = np.ones((16, 16, 4), np.float32)
                want[..., :3] = glider_at(13 + shift, 12 + shift)[..., :1]
                np.testing.assert_array_equal(np.load(self.path("out.npy")), want)

    def test_heat_keeps_its_total_while_its_max_falls(self):
        u = np.random.default_rng(3).uniform(0, 1, (40, 56, 4)).astype(np.float32)
        src = self.save("u.npy", u)
        steps, n = 100, 40 * 56
        for op in ("sum", "max"):
            with self.subTest(op):
                result = self.ok("u=" + src, "-o", "v=" + self.path("v.npy"), "-k", HEAT,
                                 "--iterations", str(steps), "--feedback", "u",
                                 "--reduce-every", "10", op)
                passes, lines = pass_lines(result.stdout.decode())
                self.assertEqual(passes, list(range(10, steps + 1, 10)))
                for p, got in zip(passes, lines):
                    state = heat_steps(u, p).astype(np.float64).reshape(-1, 4)
                    # The GPU's state may differ from NumPy's by p * 7 * 2**-22 a texel
                    # (see test_heat_diffusion_matches_numpy).
                    drift = p * 7 * 2.0 ** -22
                    if op == "sum":
                        # Edges that clamp lose no heat: the total stays the first one,
                        # within the drift and the README's bound for the sum.
                        bound = (math.log2(n) + 2) * 2.0 ** -24 * state.sum(axis=0) + n * drift
                        self.assertTrue(np.all(np.abs(got - u.reshape(-1, 4).sum(axis=0,
                                                      dtype=np.float64)) <= bound), (p, got))
                    else:
                        np.testing.assert_allclose(got, state.max(axis=0), rtol=0, atol=drift)
                if op == "max":
                    self.assertTrue(np.all(np.diff(lines, axis=0) < 0), lines)
                else:  # the last line is the sum of the state written, within the bound
                    v = np.load(self.path("v.npy")).astype(np.float64).reshape(-1, 4)
                    bound = (math.log2(n) + 2) * 2.0 ** -24 * np.abs(v).sum(axis=0)
                    self.assertTrue(np.all(np.abs(lines[-1] - v.sum(axis=0)) <= bound))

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
        self.assertLess(passes[-1], given)
        self.assertLess(changes[-1, 0], tolerance)
        self.assertTrue(np.all(changes[:-1, 0] >= tolerance))  # it stopped at the first one below
        got = np.load(self.path("v.npy"))
        want = poisson_solution(start, f, h2)
        # Jacobi's iteration matrix is symmetric with spectral radius cos(pi / 16) here, so
        # the error is at most sqrt(inner texels) * (max change + float32's rounding of a
        # step, a few ulps of 4 |u|) / (1 - radius), channel by channel.
        radius = math.cos(math.pi / (side - 1))
        rounding = 8 * 2.0 ** -24 * 4 * np.abs(want).max()
        bound = math.sqrt((side - 2) ** 2) * (changes[-1] + rounding) / (1 - radius)
        self.assertTrue(np.all(np.abs(got - want).max(axis=(0, 1)) <= bound),
                        (np.abs(got - want).max(axis=(0, 1)), bound))
        np.testing.assert_array_equal(got[ring], start[ring])

    def test_a_map_sees_its_pass_and_leaves_out_what_it_discards(self):
        u = self.save("u.npy", np.zeros((5, 7, 4), np.float32))
        run = ["u=" + u, "-o", "v=" + self.path("v.npy"), "--feedback", "u",
               "-k", " gl_FragColor = min(texture2D(u, location) + 1.0, vec4(3.0));"]
        # The map's passNumber is the pass it follows.
        result = self.ok(*run, "--iterations", "4", "--reduce-every", "2", "max",
                         "--map", " gl_FragColor = vec4(float(passNumber), 0.0, 0.0, 0.0);")
        passes, values = pass_lines(result.stdout.decode())
        self.assertEqual(passes, [2, 4])
        np.testing.assert_array_equal(values, [[2, 0, 0, 0], [4, 0, 0, 0]])
        # Counting the texels a pass changed: the unchanged ones are discarded,
        # and the count falls to 0 once the state stops at 3, after pass 3.
        result = self.ok(*run, "--iterations", "100", "--reduce-every", "1", "sum",
                         "--stop-below", "0.5", "--map",
                         " if (texture2D(u, location) == texture2D(v, location)) discard;\n"
                         " gl_FragColor = vec4(1.0);")
        passes, values = pass_lines(result.stdout.decode())
        self.assertEqual(passes, [1, 2, 3, 4])
        np.testing.assert_array_equal(values[:, 0], [35, 35, 35, 0])
        np.testing.assert_array_equal(np.load(self.path("v.npy")), 3)

    def test_a_stopped_run_is_timed_over_the_passes_it_ran(self):
        u = self.save("u.npy", np.zeros((4, 4, 4), np.float32))
        result = self.ok("u=" + u, "-o", "v=" + self.path("v.npy"), "--feedback", "u", "--timed",
                         "-k", " gl_FragColor = texture2D(u, location) - 1.0;",
                         "--iterations", "1000", "--reduce-every", "5", "max", "--stop-below", "-7")
        lines = result.stdout.decode().splitlines()
        # The max is -5 after pass 5 and -10 after pass 10, the first below -7.
        self.assertEqual([line.split()[0] for line in lines[:-1]], ["5", "10"])
        self.assertRegex(lines[-1], r"^\d+\.\d{3} ms to draw 4x4 pixels: ")
        np.testing.assert_array_equal(np.load(self.path("v.npy")), np.full((4, 4, 4), -10, np.float32))

    def test_progress_at_a_terminal_only(self):
        src = self.save("u.npy", np.random.default_rng(14).uniform(0, 1, (64, 64, 4))
                        .astype(np.float32))
        args = [RUN, "u=" + src, "-o", "v=" + self.path("v.npy"), "-k", HEAT, "--iterations",
                "300", "--feedback", "u"]
        piped = subprocess.run(args, env=HEADLESS_ENV, capture_output=True, timeout=60)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))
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
        self.assertEqual(run.wait(timeout=60), 0)
        self.assertEqual(run.stdout.read(), piped.stdout)
        run.stdout.close()
        # Redrawn in place: the first pass at once, later ones with the rate, then cleared.
        draws = shown.decode().split("\r")
        self.assertEqual((draws[0], draws[1], draws[-1]), ("", "gpgpu-run: pass 1 of 300\x1b[K",
                                                           "\x1b[K"), draws)
        for draw in draws[2:-1]:
            self.assertRegex(draw, r"^gpgpu-run: pass \d+ of 300, [\d.e+]+ passes a second, "
                                   r"\d+ s left\x1b\[K$")
        self.assertEqual(read_bytes(self.path("v.npy")), alone)

    def test_bad_iterations_are_refused_before_a_context_opens(self):
        u = self.save("u.npy", np.ones((2, 3, 4), np.float32))
        w = self.save("w.npy", np.ones((3, 2, 4), np.float32))
        flat = self.save("flat.npy", np.ones(24, np.float32))
        half = self.save("half.npy", np.ones((2, 3, 4), np.float16))
        frames = self.path("frames")
        os.mkdir(frames)
        out = self.path("existing.npy")
        os.mkdir(os.path.join(frames, "v-2.png"))
        # Frame names that are links to the input and to the output.
        linked = self.path("linked")
        os.mkdir(linked)
        os.symlink(u, os.path.join(linked, "v-1.png"))
        os.symlink(out, os.path.join(linked, "v-2.png"))
        base = ["u=" + u, "-o", "v=" + out, "-k", HEAT]
        cases = [
            ("more than one pass, no feedback", ["--iterations", "3"],
             "--iterations 3: an iteration feeds at least one output back into an input "
             "(--feedback NAME)"),
            ("no pass", ["--iterations", "0", "--feedback", "u"], "--iterations 0: an iteration runs at least one pass, not 0"),
            ("negative", ["--iterations", "-2", "--feedback", "u"], "--iterations -2: an iteration runs at least one pass, not -2"),
            ("not a number", ["--iterations", "many"],
             "'Could not convert: --iterations = many' (see --help)"),
            ("feedback is no input", ["--iterations", "2", "--feedback", "v"],
             "--feedback 'v': 'v' is not an input of the kernel (its inputs: 'u')"),
            ("feedback of another shape", ["w=" + w, "--iterations", "2", "--feedback", "w"],
             "--feedback 'w': the input 'w' has the shape (3, 2, 4) and the output 'v' (2, 3, 4); "
             "a pass's output can only feed an input of its own shape"),
            ("feedback with the output's texels but not its shape",
             ["f=" + flat, "--iterations", "2", "--feedback", "f"],
             "--feedback 'f': the input 'f' has the shape (24,) and the output 'v' (2, 3, 4); a "
             "pass's output can only feed an input of its own shape"),
            ("--every without --frames", ["--iterations", "2", "--feedback", "u", "--every", "1"],
             "--every is given without --frames"),
            ("--every 0", ["--iterations", "2", "--feedback", "u", "--frames", frames, "--every", "0"],
             "--every 0 is not 1 or more"),
            ("--every past the last pass",
             ["--iterations", "2", "--feedback", "u", "--frames", frames, "--every", "3"],
             "--every 3 is more than --iterations 2: no frame would be written"),
            ("--frames not a folder", ["--frames", u], "--frames '%s' is not a folder" % u),
            ("a frame's name is a folder", ["--iterations", "2", "--feedback", "u", "--frames", frames],
             "frame '%s/v-2.png' exists and is not a regular file" % frames),
            ("a frame is an input", ["--iterations", "2", "--feedback", "u", "--frames", linked],
             "frame '%s/v-1.png' would replace input 'u', which the run reads" % linked),
            ("a frame is the output",
             ["--iterations", "2", "--feedback", "u", "--frames", linked, "--every", "2"],
             "frame '%s/v-2.png' is the output file itself" % linked),
            ("bare feedback with two outputs", ["-o", "b=" + out + "2", "--iterations", "2",
                                                "--feedback", "u"],
             "--feedback 'u' names no output: with several outputs give OUT=IN"),
            ("feedback from no output", ["--iterations", "2", "--feedback", "w=u"],
             "--feedback 'w=u': 'w' is not an output of the kernel (its outputs: 'v')"),
            ("feedback into no input", ["--iterations", "2", "--feedback", "v=w"],
             "--feedback 'v=w': 'w' is not an input of the kernel (its inputs: 'u')"),
            ("one output feeding twice", ["f=" + flat, "--iterations", "2", "--feedback", "v=u",
                                          "--feedback", "v=f"],
             "--feedback 'v=f': the output 'v' already feeds an input"),
            ("two outputs feeding one input", ["-o", "b=" + out + "2", "--iterations", "2",
                                               "--feedback", "v=u", "--feedback", "b=u"],
             "--feedback 'b=u': the kernel's outputs 'v' and 'b' both feed back into one array; "
             "each output feeds a different one"),
            ("a pair of other shapes", ["w=" + w, "--iterations", "2", "--feedback", "v=w"],
             "--feedback 'v=w': the input 'w' has the shape (3, 2, 4) and the output 'v' (2, 3, 4); "
             "a pass's output can only feed an input of its own shape"),
            # The two exchange storage between passes, which needs one format.
            ("a pair of other types", ["h=" + half, "--iterations", "2", "--feedback", "v=h"],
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
        # An EGL device that does not exist: a run that got as far as opening
        # its context would fail with that line instead.
        env = {"GPGPU_EGL_DEVICE": "7"}
        for name, extra, line in cases:
            with self.subTest(name):
                self.earlier_output()
                before = self.files_now()
                result = self.run_tool(*base, *extra, env=env)
                self.assertEqual((result.stderr.decode(), result.returncode),
                                 ("gpgpu-run: " + line + "\n", 2))
                self.assertEqual(self.files_now(), before)
                self.assert_untouched(out)
                self.assert_no_temporary()
                self.assertEqual(os.listdir(frames), ["v-2.png"])
        result = self.run_tool(*base, env=env)
        self.assertIn("GPGPU_EGL_DEVICE='7'", result.stderr.decode())  # the guard does fire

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
            self.assertIsNone(run.poll(), run.stderr.read().decode() if run.poll() else "")
            self.assertLess(time.monotonic(), end, "no frames appeared")
            time.sleep(0.002)
        run.send_signal(signal.SIGTERM)
        run.wait(timeout=60)
        run.stderr.close()
        self.assertEqual(run.returncode, -signal.SIGTERM)
        names = sorted(os.listdir(frames))
        self.assertFalse([n for n in names if not n.startswith("v-")], names)  # no temporary
        self.assertEqual(names, ["v-%04d.png" % (i + 1) for i in range(len(names))])
        for name in names:  # each one decodes whole
            raw = subprocess.run(["convert", os.path.join(frames, name), "-depth", "8", "rgba:-"],
                                 capture_output=True)
            self.assertEqual((raw.returncode, len(raw.stdout)), (0, 4 * side * side), name)
        self.assert_untouched(out)
        self.assert_no_temporary()

    def test_frames_in_pass_order_the_last_equal_to_png(self):
        src = self.save("g.npy", glider_at(2, 2))
        frames = self.path("frames")
        os.mkdir(frames)
        png = self.path("last.png")
        self.ok("g=" + src, "-o", "next=" + self.path("out.npy"), "-k", LIFE, "--iterations", "12",
                "--feedback", "g", "--frames", frames, "--every", "3", "--png", png)
        names = sorted(os.listdir(frames))
        self.assertEqual(names, ["next-03.png", "next-06.png", "next-09.png", "next-12.png"])
        frame = {n: read_bytes(os.path.join(frames, n)) for n in names}
        self.assertEqual(frame[names[-1]], read_bytes(png))
        # Each frame is the picture of its own pass: the same run stopped there.
        for name in names[:-1]:
            passes = int(name[5:7])
            with self.subTest(frame=name):
                alone = self.path("alone.png")
                self.ok("g=" + src, "-o", "next=" + self.path("alone.npy"), "-k", LIFE,
                        "--iterations", str(passes), "--feedback", "g", "--png", alone)
                self.assertEqual(frame[name], read_bytes(alone))
        self.assertEqual(len(set(frame.values())), 4)
        self.assert_no_temporary()
        self.assertFalse([n for n in os.listdir(frames) if n.startswith(".")])


if __name__ == "__main__":
    unittest.main()
