"""gpgpu-run's command line: --version, --help and its examples, the manual page,
--gl-info on each GL API, --timed and --show."""

import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from headless import headless_overlay
from run_fixture import RUN, RunFixture, cases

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


# What each example of --help writes or prints, by the file it writes or the op it prints.
EXAMPLE_MAKES = ["sum.npy", "scaled.npy", "v.npy", "--reduce sum", "--gl-info"]


class TestCommandLine(RunFixture):
    """The options that describe the program or how it runs."""

    def test_version(self):
        result = self.ok("--version")
        assert re.search(r"^gpgpu-run \d+\.\d+\.\d+\S*\n$", result.stdout.decode())

    def help_examples(self):
        """The command lines at the end of --help, each as a shell reads it."""
        examples = self.ok("--help").stdout.decode().partition("\nExamples")[2]
        lines = [line for line in examples.splitlines()[1:] if not line.lstrip().startswith("#")]
        commands = "\n".join(lines).split("\n  gpgpu-run ")
        return ["gpgpu-run " + c.strip().removeprefix("gpgpu-run ") for c in commands]

    def test_help_examples_are_one_for_each_result(self):
        examples = self.help_examples()
        assert len(examples) == len(EXAMPLE_MAKES), examples
        for example in examples:
            assert len([m for m in EXAMPLE_MAKES if m in example]) == 1, example

    @pytest.mark.parametrize("made", EXAMPLE_MAKES)
    def test_help_examples_work_as_written(self, made):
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
        assert list(wants) == EXAMPLE_MAKES
        [example] = [e for e in self.help_examples() if made in e]
        env = headless_overlay(PATH=os.path.dirname(RUN) + os.pathsep + os.environ["PATH"])
        result = self.x.run(["sh", "-c", example], env, cwd=self.dir)
        assert (result.returncode, result.stderr) == (0, b"")
        want = wants[made]
        if made == "--gl-info":
            assert [line.partition(": ")[0] for line in result.stdout.decode().splitlines()] == want
            return
        got = (np.load(self.path(made)) if made.endswith(".npy") else
               [float(v) for v in result.stdout.split()])
        np.testing.assert_allclose(got, want, rtol=1e-5)

    def test_no_arguments_prints_a_usage_whose_example_works(self):
        result = self.run_tool()
        assert result.returncode == 2 and result.stdout == b""
        lines = result.stderr.decode().splitlines()
        assert lines[0].startswith("usage: gpgpu-run NAME=PATH.npy")
        assert "--help" in lines[-1]
        # The example, as a shell reads its two lines.
        example = "\n".join(lines[1:3]).replace("e.g. ", "", 1)
        x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
        self.save("x.npy", x)
        env = headless_overlay(PATH=os.path.dirname(RUN) + os.pathsep + os.environ["PATH"])
        ran = self.x.run(["sh", "-c", example], env, cwd=self.dir)
        assert (ran.returncode, ran.stderr) == (0, b"")
        np.testing.assert_array_equal(np.load(self.path("scaled.npy")), np.float32(2.5) * x)

    def test_two_outputs_without_names_are_refused(self):
        # Each would be the result: the library's rule of names given twice.
        self.save("x.npy", np.ones((2, 3, 4), np.float32))
        result = self.run_tool("x=" + self.path("x.npy"), "-k", " gl_FragColor = texture2D(x, location);",
                               "-o", self.path("a.npy"), "-o", self.path("b.npy"))
        assert result.returncode == 2
        assert "'result'" in result.stderr.decode()
        assert os.listdir(self.dir) == ["x.npy"]

    def test_an_output_without_a_name_is_the_result(self):
        x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
        self.save("x.npy", x)
        self.ok("x=" + self.path("x.npy"), "-o", self.path("out.npy"), "-o",
                "low=" + self.path("low.npy:float16"), "-k",
                " out_result = texture2D(x, location); out_low = 0.5 * texture2D(x, location);")
        np.testing.assert_array_equal(np.load(self.path("out.npy")), x)
        assert np.load(self.path("low.npy")).dtype == np.float16

    def test_the_manual_page_renders_with_every_option_and_the_examples(self):
        if not shutil.which("man"):
            pytest.skip("no man program (Debian's man-db) to render the manual page with")
        page = os.path.join(os.path.dirname(RUN), "gpgpu-run.1")
        result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                env=dict(os.environ, LC_ALL="C", MANWIDTH="80"), timeout=60)
        assert (result.returncode, result.stderr) == (0, "")
        text = " ".join(result.stdout.split())
        version = self.ok("--version").stdout.decode().strip()
        assert version in text
        usage = self.ok("--help").stdout.decode().partition("\nExamples")[0]
        options = re.findall(r"^ +(?:-\w,)?(--[\w-]+)", usage, re.MULTILINE)
        assert len(options) > 20
        for option in options:
            assert option in text
        for example in self.help_examples():
            assert " ".join(example.split()) in text

    # (name, arguments, environment, the API it prints)
    @cases("name, args, env, api", [
        ("the default", [], {}, "compat"),
        ("--gl-api compat", ["--gl-api", "compat"], {"GPGPU_GL_API": "core"}, "compat"),
        ("--gl-api core", ["--gl-api", "core"], {}, "core"),
        ("--gl-api gles", ["--gl-api", "gles"], {}, "gles"),
        ("GPGPU_GL_API", [], {"GPGPU_GL_API": "gles"}, "gles"),
        ("--gl-api over GPGPU_GL_API", ["--gl-api", "core"], {"GPGPU_GL_API": "gles"}, "core"),
    ])
    def test_gl_info_prints_each_apis_gl_and_needs_no_inputs(self, name, args, env, api):
        result = self.run_tool("--gl-info", *args, env=dict({"GPGPU_GL_API": None}, **env))
        assert (result.returncode, result.stderr) == (0, b"")
        lines = result.stdout.decode().splitlines()
        info = dict(line.split(": ", 1) for line in lines)
        assert [line.partition(": ")[0] for line in lines] == GL_INFO_NAMES
        assert info["api"] == api
        version, glsl = GL_VERSIONS[api]
        assert re.search(version, info["GL_VERSION"])
        assert re.search(glsl, info["GL_SHADING_LANGUAGE_VERSION"])
        for number in ("max texture size", "texture units", "draw buffers"):
            assert int(info[number]) > 0, number
        assert re.search(r"^(none below )?\d+$", info["loop cap"])
        assert re.search(r"^(float32(, float16)?|float16|none)$", info["render formats"])
        assert re.search(r"^(yes|no \(no GL_CLAMP_TO_BORDER\))$", info["zero edges"])

    def test_timed_prints_the_timing_line(self):
        src = self.save("p.npy", np.ones((2, 4, 4), np.float32))
        result = self.ok("p=" + src, "-o", "res=" + self.path("out.npy"), "--timed",
                         "-k", " gl_FragColor = texture2D(p, location) * 3.0;\n")
        assert re.search(r"^\d+\.\d{3} ms to draw 4x2 pixels: \d+\.\d{2} "
                         r"ns/pixel; \d+\.\d{2} Gpixels/second\n$", result.stdout.decode())
        np.testing.assert_array_equal(np.load(self.path("out.npy")),
                                      np.full((2, 4, 4), 3, np.float32))

    def test_show_ends_on_a_key(self, own_display):
        data = np.array([[[0.2, 0.4, 0.6, 1], [1, 0, 0.8, 1]]], np.float32)
        src = self.save("p.npy", data)
        x = own_display  # its own server: the window is looked up by title
        program = x.start([RUN, "p=" + src, "-o", "shown=" + self.path("out.npy"), "--show",
                           "-k", " gl_FragColor = texture2D(p, location);\n"])
        finished = False
        try:
            assert program.next_line() == "Showing texture onscreen: shown...\n"
            window = x.find_window("shown")
            x.press_key(window)
            status, _ = program.finish()
            finished = True
            assert status == 0
        finally:
            program.kill()
            if not finished:
                program.finish()  # its reader thread reads standard output to the end
            program.process.stdout.close()
            program.process.stderr.close()
        np.testing.assert_array_equal(np.load(self.path("out.npy")), data)

