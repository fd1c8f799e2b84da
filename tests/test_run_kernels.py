"""gpgpu-run's kernels against real NumPy: channels, parameters, edges, resampling, a
kernel that does not build, and every GL API giving the same bits."""

import unittest

import numpy as np

from run_fixture import RunFixture, HEAT, LIFE, read_bytes, glider_at

# The GL APIs a headless run can speak, the first the one every other test runs on.
GL_APIS = ("compat", "core", "gles")


class KernelsTest(RunFixture):
    """What a kernel reads and computes."""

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
                assert (got.dtype, got.shape) == (expected.dtype, expected.shape)
                if ulps:
                    step = np.spacing(np.abs(expected)).astype(np.float64)
                    np.testing.assert_array_less(np.abs(got.astype(np.float64) - expected),
                                                 ulps * step * 1.0001)
                else:
                    np.testing.assert_array_equal(got, expected)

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
                    assert (result.returncode, result.stderr) == (0, b"")
                    got[api] = [result.stdout] + [read_bytes(self.path("%s-%s.npy" % (o, api)))
                                                  for o in outputs]
                    assert got[api] == got["compat"]
            with self.subTest(name, api="compat"):  # and the passes did run
                assert np.load(self.path(outputs[0] + "-compat.npy")).tobytes() != np.load(inputs[names[0]]).tobytes()


if __name__ == "__main__":
    unittest.main()
