"""gpgpu-run's kernels against real NumPy: channels, parameters, edges, resampling, a
kernel that does not build, and every GL API giving the same bits."""

import numpy as np
import pytest

from run_fixture import RunFixture, HEAT, LIFE, cases, read_bytes, glider_at

# The GL APIs a headless run can speak, the first the one every other test runs on.
GL_APIS = ("compat", "core", "gles")
READ = " gl_FragColor = texture2D(p, location);"
BUILD = "gpgpu-run: a GLSL shader did not build: "


_rng = np.random.default_rng(18)
_grey = _rng.uniform(-4, 4, (37, 53)).astype(np.float32)
_rgb = _rng.uniform(-4, 4, (37, 53, 3)).astype(np.float16)
_bytes = _rng.integers(0, 256, (37, 53, 3)).astype(np.uint8)
_zeros = np.zeros((37, 53, 4), np.float32)
_p = np.random.default_rng(4).integers(-8, 8, (3, 5, 4)).astype(np.float32)


class TestKernels(RunFixture):
    """What a kernel reads and computes."""

    # (case, inputs, the output's type, kernel, expected, steps it may be off by: a
    # float16 output is rounded from float32 as the GL rounds it, and a uint8 input
    # read as k / 255 to within a step)
    @cases("case, inputs, type_, body, expected, ulps", [
        ("one channel", [("x", _grey)], "", " gl_FragColor = 2.0 * texture2D(x, location) + 1.0;",
         2 * _grey + np.float32(1), 0),
        # A one-channel input read into four: the channels it lacks as GL gives them.
        ("one channel read as a vec4", [("z", _zeros), ("x", _grey)], "",
         " gl_FragColor = texture2D(z, location) + texture2D(x, location);",
         np.stack([_grey, 0 * _grey, 0 * _grey, 0 * _grey + 1], axis=-1), 0),
        ("three float16 channels", [("x", _rgb)], "",
         " vec4 v = texture2D(x, location);\n gl_FragColor = v * v - 1.0;",
         (_rgb.astype(np.float32) ** 2 - 1).astype(np.float16), 1),
        ("three uint8 channels, float32 out", [("x", _bytes)], ":float32",
         " gl_FragColor = texture2D(x, location).bgra;",
         _bytes[..., ::-1].astype(np.float32) / np.float32(255), 1),
    ])
    def test_kernels_over_one_and_three_channels_against_numpy(self, case, inputs, type_, body,
                                                               expected, ulps):
        args = ["%s=%s" % (n, self.save(n + ".npy", a)) for n, a in inputs]
        self.ok(*args, "-o", "y=" + self.path("y.npy") + type_, "-k", body)
        got = np.load(self.path("y.npy"))
        assert (got.dtype, got.shape) == (expected.dtype, expected.shape)
        if ulps:
            step = np.spacing(np.abs(expected)).astype(np.float64)
            np.testing.assert_array_less(np.abs(got.astype(np.float64) - expected),
                                         ulps * step * 1.0001)
        else:
            np.testing.assert_array_equal(got, expected)

    @cases("name, params, expression, want", [
        ("float", ["--param", "a=2.5"], "a * P", np.float32(2.5) * _p),
        ("vec2", ["--param", "w=1.5,-2"], "P + vec4(w, w)", _p + np.float32([1.5, -2, 1.5, -2])),
        ("vec3", ["--param", "w=1,2,3"], "vec4(w, 1.0) * P", _p * np.float32([1, 2, 3, 1])),
        ("vec4", ["--param", "w=0.5,2,-3,4e1"], "w * P", _p * np.float32([0.5, 2, -3, 40])),
        ("int", ["--param-int", "n=-3"], "P + float(n)", _p - 3),
        # As Python's float() reads them, and as the library passes them on.
        ("infinity and NaN", ["--param", "w=inf,-inf,nan,1e-50"], "P + w",
         _p + np.float32([np.inf, -np.inf, np.nan, 0])),
        ("several", ["--param", "a=2", "--param-int", "n=7", "--param", "b=0.25"],
         "a * P + float(n) * b", 2 * _p + np.float32(1.75)),
        ("the pass number of a single pass", [], "P + float(passNumber)", _p + 1),
    ])
    def test_parameters_against_numpy(self, name, params, expression, want):
        src = self.save("p.npy", _p)
        body = " gl_FragColor = %s;" % expression.replace("P", "texture2D(p, location)")
        self.ok("p=" + src, "-o", "r=" + self.path("r.npy"), "-k", body, *params)
        np.testing.assert_array_equal(np.load(self.path("r.npy")), want)

    def test_glsl_130_gives_integer_and_bit_operations_on_the_compatibility_profile(self):
        p = np.random.default_rng(6).uniform(0, 30, (3, 5, 4)).astype(np.float32)
        src = self.save("p.npy", p)
        body = (" ivec4 i = ivec4(round(texture2D(p, location)));\n"
                " gl_FragColor = vec4((i.x & 5) ^ (i.y << 1), i.z >> 2, i.w % 3, "
                "textureSize(p, 0).y);")
        self.ok("p=" + src, "-o", "r=" + self.path("r.npy"), "--glsl", "1.30", "--gl-api",
                "compat", "-k", body)
        i = np.round(p).astype(np.int32)
        want = np.stack([(i[..., 0] & 5) ^ (i[..., 1] << 1), i[..., 2] >> 2, i[..., 3] % 3,
                         np.full(p.shape[:2], p.shape[0])], axis=-1).astype(np.float32)
        np.testing.assert_array_equal(np.load(self.path("r.npy")), want)

    @pytest.mark.parametrize("mode, pad", [("clamp", "edge"), ("wrap", "wrap"),
                                           ("mirror", "symmetric"), ("zero", "constant")])
    def test_edges_against_numpy_pad(self, mode, pad):
        p = np.random.default_rng(9).integers(0, 8, (5, 7, 4)).astype(np.float32)
        src = self.save("p.npy", p)
        # Two texels past each edge, each direction weighted apart.
        body = """ vec2 dx = vec2(2.0 * pScale.x, 0.0), dy = vec2(0.0, 2.0 * pScale.y);
 gl_FragColor = texture2D(p, location - dx) + 8.0 * texture2D(p, location + dx)
     + 64.0 * texture2D(p, location - dy) + 512.0 * texture2D(p, location + dy);
"""
        self.ok("p=" + src, "-o", "r=" + self.path("r.npy"), "--edges", "p=" + mode, "-k", body)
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

    # (name, arguments, environment, where the report puts the first error, its last
    # line), OUT the existing output; standard output stays the results' alone.
    @cases("name, args, env, where, last", [
        ("the body's first line", ["-o", "r=OUT", "-k", " gl_FragColor = this is not GLSL;"],
         {}, "kernel body, line 1", BUILD + "kernel body line 1 (0:1(17): error: illegal use "
                                            "of reserved word `this')"),
        # What `--reduce sum > sums.txt` would have collected.
        ("a reduction's body, line 2", ["--reduce", "sum", "-k", READ + "\n this is not GLSL;"],
         {}, "kernel body, line 2", BUILD + "kernel body line 2 (0:2(2): error: illegal use "
                                            "of reserved word `this')"),
        ("the prelude", ["-o", "r=OUT", "-p", "const float k = 1.0;\nfloat f() { return bad; }",
                         "-k", READ], {}, "prelude, line 2",
         BUILD + "prelude line 2 (0:2(20): error: `bad' undeclared); the kernel declares the "
                 "input 'p' and no parameters"),
        # The caller's own line where the log names the one after the body's end.
        ("a one-line body without its ;", ["-o", "r=OUT", "-k", " gl_FragColor = vec4(1.0)"],
         {}, "kernel body, line 1", BUILD + "kernel body line 1, at its end (error: syntax error, "
                                            "unexpected '}', expecting ',' or ';')"),
        ("a misspelt input", ["-o", "r=OUT", "--param", "g=2", "-k",
                              " gl_FragColor = g * texture2D(photo, location);"],
         {"GPGPU_GL_API": "compat"}, "kernel body, line 1",
         BUILD + "kernel body line 1 (0:1(31): error: `photo' undeclared); the kernel declares "
                 "the input 'p' and the parameter 'g'"),
        ("an integer literal for a float",
         ["-o", "r=OUT", "-k", " gl_FragColor = 2 * texture2D(p, location);"],
         {"GPGPU_GL_API": "compat"}, "kernel body, line 1",
         BUILD + "kernel body line 1 (0:1(17): error: could not implicitly convert operands to "
                 "arithmetic operator); GLSL 1.10 turns no int into a float: write an integer "
                 "literal in a float expression with a point (2.0, not 2)"),
        # Not a build failure: one line, its end naming this machine's GL.
        ("a GL without float textures", ["-o", "r=OUT", "-k", READ],
         {"MESA_EXTENSION_OVERRIDE": "-GL_ARB_texture_float"}, None,
         "gpgpu-run: The float-texture extension GL_ARB_texture_float is missing; found "
         "OpenGL "),
    ])
    def test_a_kernel_that_does_not_build_is_reported_on_standard_error(self, name, args, env,
                                                                       where, last):
        good = self.save("p.npy", np.zeros((1, 2, 4), np.float32))
        out = self.earlier_output()
        args = [a.replace("OUT", out) for a in args]
        result = self.run_tool("p=" + good, *args, env=env)
        assert (result.returncode, result.stdout) == (1, b"")
        report = result.stderr.decode()
        lines = report.splitlines()
        if where:
            assert lines[-1] == last
            # The whole shader, the body's own text in it, GL's log and where.
            assert report.startswith("ERROR - Could not build GLSL shader: ")
            for given in (args[i + 1] for i, a in enumerate(args) if a in ("-k", "-p")):
                assert given in report
            assert "\nERROR LOG:\n" in report
            assert "the first error is in the %s)" % where in report
            assert "Press ENTER" not in report  # nobody is at a terminal to press it
        else:
            assert len(lines) == 1, report
            assert lines[0].startswith(last), report
        self.assert_untouched(out)
        self.assert_no_temporary()

    # (name, inputs, outputs, the rest): each output and standard output compared.
    @cases("name, names, outputs, rest", [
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
    ])
    @pytest.mark.parametrize("api", GL_APIS)
    def test_every_gl_api_gives_the_compat_result_bit_for_bit(self, name, names, outputs, rest,
                                                              api):
        rng = np.random.default_rng(16)
        # Fractions, not whole numbers: a fused or reordered operation would show.
        p, q = (rng.uniform(-4, 4, (9, 13, 4)).astype(np.float32) for _ in range(2))
        u = rng.uniform(0, 1, (40, 56, 4)).astype(np.float32)
        inputs = {"p": self.save("p.npy", p), "q": self.save("q.npy", q),
                  "u": self.save("u.npy", u), "g": self.save("g.npy", glider_at(3, 4))}
        got = {}
        for each in dict.fromkeys(["compat", api]):  # the compat run is the reference
            args = ["%s=%s" % (n, inputs[n]) for n in names]
            for output in outputs:
                args += ["-o", "%s=%s" % (output, self.path("%s-%s.npy" % (output, each)))]
            result = self.run_tool(*args, *rest, "--gl-api", each)
            assert (result.returncode, result.stderr) == (0, b""), each
            got[each] = [result.stdout] + [read_bytes(self.path("%s-%s.npy" % (o, each)))
                                           for o in outputs]
        assert got[api] == got["compat"]
        # And the passes did run.
        assert (np.load(self.path(outputs[0] + "-compat.npy")).tobytes()
                != np.load(inputs[names[0]]).tobytes())
