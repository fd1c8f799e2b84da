"""Fatal paths, each in a fresh process: missing GL features and failed shader builds."""

import os
import re
import subprocess
import tempfile

import pytest

from headless import headless_overlay
from xharness import DEADLINE

PROBE = os.environ["PROBE"]
FOUND = r"; found OpenGL (?P<version>[^\n]+) on (?P<renderer>llvmpipe[^\n]*)\n"
NO_FBO = {"MESA_EXTENSION_OVERRIDE": "-GL_EXT_framebuffer_object"}
# A headless context, in a process that has no X server to reach.
HEADLESS = headless_overlay(PROBE_HEADLESS="1")


def ours(out):
    """Standard output without Mesa's own notes on the override it was given."""
    return "".join(line for line in out.decode().splitlines(True)
                   if not line.startswith("Warning: extension "))


class ProbeTest:
    """The probe's runs on the class's display."""

    @pytest.fixture(autouse=True)
    def on_display(self, display):
        self.x = display

    def run_probe(self, scenario, env=None, args=(), **kwargs):
        return self.x.run([PROBE, scenario, *args], env, **kwargs)


class TestMissingFeature(ProbeTest):
    @pytest.mark.parametrize("headless", [False, True], ids=["window", "headless"])
    @pytest.mark.parametrize("scenario, env, message, version", [
        ("texture", {"MESA_GL_VERSION_OVERRIDE": "1.2"},
         r"Error!  OpenGL 1\.3 \(glActiveTexture\) is missing", "1.2"),
        ("texture", NO_FBO, r"Error!  The framebuffer-object extension "
         r"GL_EXT_framebuffer_object \(glGenerateMipmapEXT\) is missing", None),
        ("framebuffer", NO_FBO,
         r"Error!  The framebuffer-object extension GL_EXT_framebuffer_object is missing", None),
        ("texture", {"MESA_GL_VERSION_OVERRIDE": "1.0"},
         r"Error!  GLEW could not load the OpenGL entry points \([^)\n]+\)", "1.0"),
    ], ids=["GL 1.2", "no FBO, texture", "no FBO, framebuffer", "GL 1.0"])
    def test_missing_gl_features_end_with_one_line(self, scenario, env, message, version,
                                                   headless):
        result = self.run_probe(scenario, dict(env, **HEADLESS) if headless else env)
        out = ours(result.stdout)
        match = re.fullmatch(message + FOUND, out)
        assert match, out + result.stderr.decode()
        if version:
            assert match["version"].startswith(version), out
        assert result.returncode == 1

    KERNEL_OUT = "glGetUniformLocation present\n105 106 107 108 109 110 111 112 109 110 111 112 \n"

    # (GPGPU_EGL_DEVICE, standard output, status)
    @pytest.mark.parametrize("device, out, status", [
        (None, KERNEL_OUT, 0),
        ("0", KERNEL_OUT, 0),
        ("surfaceless", KERNEL_OUT, 0),
        ("3", "Error!  no headless OpenGL: GPGPU_EGL_DEVICE='3' is not 'surfaceless' or the "
              "index of one of this machine's 1 EGL devices\n", 1),
    ], ids=["unset", "0", "surfaceless", "3"])
    def test_headless_context(self, device, out, status):
        result = self.run_probe("kernel", dict(HEADLESS, GPGPU_EGL_DEVICE=device))
        assert (result.stdout.decode(), result.returncode) == (out, status)

    def test_headless_context_without_an_egl_driver(self):
        # An EGL with no driver behind it (glvnd finds no vendor library).
        result = self.run_probe("kernel", dict(HEADLESS, __EGL_VENDOR_LIBRARY_FILENAMES="/none.json"))
        assert (result.stdout.decode(), result.returncode) == (
            "Error!  no headless OpenGL: EGL has no platform displays "
            "(EGL_EXT_platform_base is missing)\n", 1)

    def test_a_window_without_a_display(self):
        result = self.run_probe("kernel", headless_overlay())
        assert (result.stdout.decode(), result.returncode) == (
            "Error!  no window can open: DISPLAY is not set; set DISPLAY to a "
            "running X server, or use a headless context\n", 1)

    def test_show_array_on_a_headless_context(self):
        result = self.run_probe("view", HEADLESS)
        assert (result.stdout.decode(), result.returncode) == (
            "Error!  showArray needs a window, and this process's GL context is "
            "headless (make its GpuContext with WINDOW)\n", 1)

    def test_no_float_textures(self):
        result = self.run_probe("array", {"MESA_EXTENSION_OVERRIDE": "-GL_ARB_texture_float"},
                                args=["2", "2"])
        out = ours(result.stdout)
        assert re.search(r"^Error!  The float-texture extension GL_ARB_texture_float is "
                         r"missing" + FOUND + "$", out)
        assert result.returncode == 1

    def test_full_context_has_every_feature(self):
        for scenario in ("texture", "framebuffer"):
            result = self.run_probe(scenario)
            assert result.stdout.decode() == scenario + " made\n"
            assert result.returncode == 0


SITE = "; give each kernel its own KernelSite\n"


class TestMisuse(ProbeTest):
    """Misuse and GL failures that would otherwise give wrong numbers with status 0."""

    @pytest.mark.parametrize("scenario, args, expected", [
        ("self-read", [], "Error!  the kernel into 'c' samples 'c' itself; a pass cannot "
         "read the array it writes (read a copy of it instead)\n"),
        ("other-destination", [], "ran 1\nError!  a kernel site built for the destination "
         "'c' is run with the destination 'd'" + SITE),
        ("other-body", [], "ran 1\nError!  a kernel site built for the body "
         "\" gl_FragColor = texture2D(a, location);\\n\" is run with the body "
         "\" gl_FragColor = 2.0 * texture2D(a, location);\\n\"" + SITE),
        ("sources", ["200"], "Error!  the kernel into 'out_' has 200 source arrays in its "
         "context; this OpenGL has 192 texture units (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)\n"),
        # llvmpipe refuses a texture from about 1.4 GiB, at once.
        ("array", ["12288", "8192"], "Error!  OpenGL cannot make the array 'big' (12288x8192 "
         "texels, 1536.0 MiB): the renderer is out of memory (GL_OUT_OF_MEMORY)\n"),
        ("array", ["16385", "1"], "Error!  OpenGL cannot make the array 'big' (16385x1 texels, "
         "0.3 MiB): a side is not between 1 and GL_MAX_TEXTURE_SIZE (16384) "
         "(GL_INVALID_VALUE)\n"),
        ("array", ["0", "4"], "Error!  OpenGL cannot make the array 'big' (0x4 texels, "
         "0.0 MiB): its framebuffer is incomplete (GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT)\n"),
        # Iteration: an output feeds only an input of its own shape and element.
        ("swap-size", [], "Error!  the input 'a' has the shape (1, 2, 4) and the output 'c' "
         "(1, 1, 4); a pass's output can only feed an input of its own shape\n"),
        ("swap-format", [], "Error!  the input 'a' holds float32 and the output 'c' float16; "
         "a pass's output can only feed an input of its own element type\n"),
        ("feedback-self", [], "Error!  the kernel into 'c' cannot feed its result back into "
         "'c' itself; give another array of the same size\n"),
        ("no-passes", [], "Error!  an iteration runs at least one pass, not 0\n"),
    ])
    def test_each_ends_with_one_line(self, scenario, args, expected):
        result = self.run_probe(scenario, args=args)
        assert ours(result.stdout) == expected, result.stderr.decode()
        assert result.returncode == 1

    def test_the_last_texture_unit_still_reads_right(self):
        # 192 sources take units 0 to 191, every one this renderer has.
        result = self.run_probe("sources", args=["192"])
        assert (result.stdout, result.returncode) == (b"read 191\n", 0)


VERTEX = "varying vec2 location;\n void main(void) { location=vec2(gl_MultiTexCoord0); gl_Position=gl_Vertex; }\n"
FRAGMENT = "varying vec2 location;\nvoid main(void) {\n gl_FragColor = vec4(location, 0.0, 1.0);\n}\n"
BROKEN_VERTEX = "void main(void) {\n gl_Position = gl_Vertex +;\n}\n"
BROKEN_FRAGMENT = "uniform float k;\nvoid main(void) {\n gl_FragColor = vec4(k) +* 2.0;\n}\n"
UNLINKABLE = "vec4 shade();\nvoid main(void) { gl_FragColor = shade(); }\n"
HEAD = "ERROR - Could not build GLSL shader: "
LOG = "\n\nERROR LOG:\n"
PROMPT = "\n\nPress ENTER to quit "


def report_log(out, what):
    """Checks the report's frame around `what` and returns Mesa's log from it."""
    assert out.startswith(HEAD + what + LOG), out
    assert out.endswith(PROMPT), out
    return out[len(HEAD + what + LOG):-len(PROMPT)]


class TestBuildReport(ProbeTest):
    def build(self, vertex, fragment, **kwargs):
        return self.run_probe("build", args=[vertex, fragment], **kwargs)

    @pytest.mark.parametrize("vertex, fragment, what", [
        (VERTEX, BROKEN_FRAGMENT, BROKEN_FRAGMENT),
        (VERTEX, UNLINKABLE, "link"),
        (BROKEN_VERTEX, BROKEN_FRAGMENT, BROKEN_VERTEX),
    ], ids=["broken fragment", "link failure", "both broken: the vertex shader is reported"])
    def test_reports_of_failed_builds(self, vertex, fragment, what):
        result = self.build(vertex, fragment, input=b"\n")
        out = result.stdout.decode()
        assert out.split("\n")[0] == HEAD + what.split("\n")[0]
        log = report_log(out, what)
        assert "error" in log
        assert result.returncode == 1

    def test_a_good_program_builds(self):
        result = self.build(VERTEX, FRAGMENT)
        assert (result.stdout, result.returncode) == (b"built\n", 0)

    def test_missing_file_becomes_the_reported_text(self):
        missing = "/nonexistent/kernel.frag"
        with tempfile.NamedTemporaryFile("w", suffix=".vert") as f:
            f.write(VERTEX)
            f.flush()
            result = self.run_probe("build-files", args=[f.name, missing], input=b"\n")
        report_log(result.stdout.decode(), "Cannot open file " + missing)
        assert result.returncode == 1

    def test_long_info_log_is_cut_to_the_buffer(self):
        body = "".join(" undeclared_%d = 1.0;\n" % i for i in range(3000))
        fragment = "void main(void) {\n" + body + "}\n"
        result = self.build(VERTEX, fragment, input=b"\n")
        log = report_log(result.stdout.decode(), fragment)
        assert len(log) == 9999

    def test_enter_wait(self):
        # At a terminal it waits for a line feed, not for any character.
        program = self.x.start([PROBE, "build", VERTEX, BROKEN_FRAGMENT], stdin="terminal")
        try:
            program.read_until(PROMPT)
            os.write(program.terminal, b"not yet")
            with pytest.raises(subprocess.TimeoutExpired):
                program.process.wait(timeout=0.5)
            os.write(program.terminal, b"\n")
            assert program.process.wait(timeout=DEADLINE) == 1
        finally:
            program.kill()
        # Anything but a terminal ends the report at once, prompt and all: no
        # one is there to press ENTER, and a pipe may stay open forever.
        open_pipe = self.x.start([PROBE, "build", VERTEX, BROKEN_FRAGMENT], stdin=True)
        try:
            assert open_pipe.process.wait(timeout=10) == 1
            assert open_pipe.finish()[1].endswith(PROMPT)
        finally:
            open_pipe.kill()

    @pytest.mark.parametrize("args", [
        dict(stdin=subprocess.DEVNULL),
        dict(input=b"no line feed"),
        dict(stdin=subprocess.DEVNULL, closed=True),
    ], ids=["empty input", "input without a line feed", "closed input"])
    def test_no_enter_wait_without_a_terminal(self, args):
        # Nor on input that ends, or is not there at all.
        args = dict(args)
        command = [PROBE, "build", VERTEX, BROKEN_FRAGMENT]
        if args.pop("closed", False):
            command = ["sh", "-c", 'exec "$@" <&-', "sh"] + command
        result = self.x.run(command, timeout=10, **args)
        assert result.stdout.decode().endswith(PROMPT)
        assert result.returncode == 1

    @pytest.mark.parametrize("headless", [False, True], ids=["window", "headless"])
    def test_no_glsl_line_without_prompt(self, headless):
        env = {"MESA_EXTENSION_OVERRIDE": "-GL_ARB_shader_objects"}
        result = self.build(VERTEX, FRAGMENT, env=dict(env, **HEADLESS) if headless else env)
        assert ours(result.stdout) == "Error!  OpenGL hardware or software too old--no GLSL!\n"
        assert result.returncode == 1

    def test_build_report_headless(self):
        result = self.build(VERTEX, BROKEN_FRAGMENT, env=HEADLESS, input=b"\n")
        assert "error" in report_log(result.stdout.decode(), BROKEN_FRAGMENT)
        assert result.returncode == 1

    @pytest.mark.parametrize("version, lookup", [(None, "present"), ("1.5", "missing")])
    def test_uniforms_through_the_arb_lookup_on_opengl_1_5(self, version, lookup):
        expected = "105 106 107 108 109 110 111 112 109 110 111 112 \n"
        env = {"MESA_GL_VERSION_OVERRIDE": version} if version else {}
        result = self.run_probe("kernel", env)
        assert ours(result.stdout) == "glGetUniformLocation %s\n%s" % (lookup, expected)
        assert result.returncode == 0
