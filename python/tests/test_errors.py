"""Every mistake raises, and the same interpreter computes right just after."""

import os
import pickle
import re
import threading
import types

import numpy as np
import pytest

import gpgpu
from conftest import H, W, integers

X = integers((H, W, 4), 20)
# What the library calls each GL API in a sentence.
API_TITLES = {"compat": "OpenGL (compatibility profile)", "core": "OpenGL 3.3 core profile",
              "gles": "OpenGL ES 3"}


def other_api(api):
    return "gles" if api != "gles" else "core"


@pytest.fixture(scope="module")
def kit(ctx):
    """The context, a kernel with parameters, an array for it, a kernel
    with two outputs, one with two inputs and an array on another grid."""
    k = ctx.kernel("gl_FragColor = a * texture2D(x, location) + vec4(v, float(n), 0.0);",
                   inputs=("x",), params={"a": "float", "v": "vec2", "n": "int"})
    pair = ctx.kernel("out_p = texture2D(x, location);\n out_q = out_p;", inputs=("x",),
                      outputs=("p", "q"))
    two = ctx.kernel("gl_FragColor = texture2D(x, location) + texture2D(y, location);",
                     inputs=("x", "y"))
    return types.SimpleNamespace(ctx=ctx, k=k, a=ctx.array(X), pair=pair, two=two,
                                 other=ctx.array(integers((W, H, 4), 21)),
                                 draws=ctx.max_draw_buffers)


def context_under(api):
    """gpgpu.Context() asking for no API, with GPGPU_GL_API naming `api`."""
    before = os.environ.get("GPGPU_GL_API")
    os.environ["GPGPU_GL_API"] = api
    try:
        return gpgpu.Context()
    finally:
        if before is None:
            del os.environ["GPGPU_GL_API"]
        else:
            os.environ["GPGPU_GL_API"] = before


def good(k, a, **changed):
    args = dict(x=a, a=2.0, v=(1, 2), n=3)
    args.update(changed)
    return k(**args)


def iterate_calling(t, action):
    """Three passes of t.k fed back into a copy of t.a, `action` after the second."""
    def callback(number, out):
        if number == 2:
            action()
    return t.k.iterate(3, {"result": "x"}, callback=callback, x=t.a.copy(), a=1.0, v=(0, 0), n=0)


ONE = "gl_FragColor = vec4(1.0);"
BODY_LINE_2 = " vec4 v = texture2D(x, location);\n gl_FragColor = v +* 2.0;\n"
PRELUDE_LINE_2 = "vec4 f() {\n  return vec4(1.0) +* 2.0;\n}\n"

# (name, the failing call, the exception, attributes it must have)
CASES = [
    ("build error in the body", lambda t: t.ctx.kernel(BODY_LINE_2, inputs=("x",)),
     gpgpu.BuildError, {"section": "kernel body", "line": 2}),
    ("build error in the prelude",
     lambda t: t.ctx.kernel("gl_FragColor = f();", prelude=PRELUDE_LINE_2),
     gpgpu.BuildError, {"section": "prelude", "line": 2}),
    ("integer dtype", lambda t: t.ctx.array(X.astype(np.int32)), TypeError, {}),
    ("complex dtype", lambda t: t.ctx.array(X.astype(np.complex64)), TypeError, {}),
    ("big-endian integers", lambda t: t.ctx.array(X.astype(">i4")), TypeError, {}),
    ("five channels", lambda t: t.ctx.array(np.zeros((2, 2, 5), np.float32)),
     gpgpu.MisuseError, {}),
    ("four dimensions", lambda t: t.ctx.array(X[None]), gpgpu.MisuseError, {}),
    ("an unknown dtype for empty", lambda t: t.ctx.empty((2, 2), dtype="int64"), TypeError, {}),
    ("a float out for a uint8 array",
     lambda t: t.ctx.zeros((2, 2), dtype="uint8").read(np.zeros((2, 2), np.float32)),
     TypeError, {}),
    ("no floats", lambda t: t.ctx.empty(0), gpgpu.MisuseError, {}),
    ("unknown edge on an array", lambda t: setattr(t.a, "edge", "reflect"),
     gpgpu.MisuseError, {}),
    ("unknown parameter", lambda t: good(t.k, t.a, b=1.0), TypeError, {}),
    ("missing parameter", lambda t: t.k(x=t.a, a=2.0, v=(1, 2)), TypeError, {}),
    ("float for an int parameter", lambda t: good(t.k, t.a, n=2.5), gpgpu.MisuseError, {}),
    ("number for a vec2 parameter", lambda t: good(t.k, t.a, v=1.0), gpgpu.MisuseError, {}),
    ("three numbers for a vec2", lambda t: good(t.k, t.a, v=(1, 2, 3)), gpgpu.MisuseError, {}),
    ("bool for a float parameter", lambda t: good(t.k, t.a, a=True), TypeError, {}),
    ("text for a vec2 parameter", lambda t: good(t.k, t.a, v="12"), TypeError, {}),
    ("name that is no str", lambda t: t.ctx.kernel("gl_FragColor = vec4(1.0);", inputs=(1,)),
     TypeError, {}),
    ("missing input", lambda t: t.k(a=2.0, v=(1, 2), n=3), TypeError, {}),
    ("numpy array as input", lambda t: good(t.k, X), TypeError, {}),
    ("place beyond int's range", lambda t: good(t.k, t.a, origin=(0, 2 ** 31)), ValueError, {}),
    ("passes beyond int's range",
     lambda t: t.k.iterate(2 ** 31, {"result": "x"}, x=t.a.copy(), a=1.0, v=(0, 0), n=0),
     ValueError, {}),
    ("a negative limit for gl_objects", lambda t: t.ctx.gl_objects(-1), ValueError, {}),
    ("a lone surrogate in a body",
     lambda t: t.ctx.kernel("gl_FragColor = vec4(1.0); // \ud800"), ValueError, {}),
    ("a lone surrogate in a name", lambda t: t.ctx.kernel(ONE, inputs=("x\udfff",)),
     ValueError, {}),
    ("self-read", lambda t: good(t.k, t.a, out=t.a), gpgpu.MisuseError, {}),
    ("outputs of two sizes",
     lambda t: t.pair(x=t.a, outs=(t.ctx.empty((H, W, 4)), t.ctx.empty((W, H, 4)))),
     gpgpu.MisuseError, {}),
    ("feedback across edge modes",
     lambda t: t.k.iterate(2, {"result": "x"}, x=t.a.copy(), out=t.ctx.empty(X.shape, "wrap"),
                           a=1.0, v=(0, 0), n=0),
     gpgpu.MisuseError, {}),
    ("feedback to an output's own name",
     lambda t: t.k.iterate(2, {"x": "x"}, x=t.a, a=1.0, v=(0, 0), n=0), ValueError, {}),
    ("closing inside an iterate callback",
     lambda t: iterate_calling(t, lambda: t.ctx.close()), gpgpu.MisuseError, {}),
    ("the kernel inside its own callback",
     lambda t: iterate_calling(t, lambda: good(t.k, t.a)), gpgpu.MisuseError, {}),
    ("a callback that raises", lambda t: iterate_calling(t, lambda: {}["missing"]), KeyError, {}),
    ("too large an array",
     lambda t: t.ctx.empty((1, t.ctx.max_texture_size + 1, 4)), gpgpu.ResourceError, {}),
    ("read into float64", lambda t: t.a.read(out=np.empty(X.shape)), TypeError, {}),
    ("read into another shape", lambda t: t.a.read(out=np.empty((W, H, 4), np.float32)),
     ValueError, {}),
    ("show without a window", lambda t: t.ctx.show(t.a), gpgpu.MisuseError, {}),
    ("an api that is no str", lambda t: gpgpu.Context(api=1), TypeError, {}),
    # Refused before any window is looked for: a window's GL is the compatibility profile.
    ("a window of OpenGL ES", lambda t: gpgpu.Context(window=True, api="gles"),
     gpgpu.MisuseError, {}),
]


@pytest.mark.parametrize("call, error, attributes", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_error_then_a_correct_call(kit, call, error, attributes):
    ctx, k, a = kit.ctx, kit.k, kit.a
    built = ctx.programs_built
    with pytest.raises(error) as raised:
        call(kit)
    for name, value in attributes.items():
        assert getattr(raised.value, name) == value
    # One sentence of the toolkit's, never the binding's list of signatures
    # or a cast it could not make.
    assert "\n" not in str(raised.value)
    assert "incompatible" not in str(raised.value) and "Unable to cast" not in str(raised.value)
    if isinstance(raised.value, gpgpu.BuildError):
        assert "syntax error" in raised.value.log and "+* 2.0" in raised.value.source
    assert ctx.programs_built == built  # a failed build counts nothing
    np.testing.assert_array_equal(good(k, a).numpy(), 2 * X + np.float32([1, 2, 3, 0]))


# The library's refusals, each before GL builds anything: (name, the
# failing call, the sentence, which may name the kit's draw buffers).
MISTAKES = [
    ("a reserved word as an input name", lambda t: t.ctx.kernel(ONE, inputs=("float",)),
     "the input name 'float' is a reserved GLSL word"),
    ("the scale uniform of an input", lambda t: t.ctx.kernel(ONE, inputs=("x", "xScale")),
     "the input name 'xScale' clashes with the scale uniform of the input 'x'"),
    ("the pass number as a parameter", lambda t: t.ctx.kernel(ONE, params={"passNumber": "int"}),
     "the parameter name 'passNumber' is the kernel's own: the number of the pass"),
    ("a keyword of the calls", lambda t: t.ctx.kernel(ONE, inputs=("shape",)),
     "the input name 'shape' is a keyword of the kernel's calls; choose another"),
    ("an unknown parameter type", lambda t: t.ctx.kernel(ONE, params={"m": "double"}),
     "'double' is not a parameter type: give float, vec2, vec3, vec4 or int"),
    ("an int out of range", lambda t: good(t.k, t.a, n=2 ** 31),
     "the parameter 'n' is an int and is given 2147483648, beyond int's range "
     "(-2147483648 to 2147483647)"),
    # A float beyond float32's range and an int beyond any double's: one sentence.
    ("a float beyond float32's range", lambda t: t.k(x=t.a, a=1e39, v=(1, 2), n=3),
     "the parameter 'a' is given 1e+39, beyond float32's range"),
    ("an int no double holds, for a float", lambda t: t.k(x=t.a, a=10 ** 400, v=(1, 2), n=3),
     "the parameter 'a' is given 1e+400, beyond float32's range"),
    ("an int no double holds, in a vec2", lambda t: good(t.k, t.a, v=(1, -2 ** 1024)),
     "the parameter 'v' is given -1.7976931348623159e+308, beyond float32's range"),
    ("an int of 5000 digits, for an int", lambda t: good(t.k, t.a, n=10 ** 5000 + 1),
     "the parameter 'n' is an int and is given 1e+5000, beyond int's range "
     "(-2147483648 to 2147483647)"),
    ("an unknown edge", lambda t: t.ctx.array(X, edge="bounce"),
     "'bounce' is not an edge mode: give clamp, wrap, mirror or zero"),
    ("an unknown reduction", lambda t: t.ctx.reduction(ONE, op="mean"),
     "'mean' is not a reduction: give sum, min or max"),
    ("inputs on two grids", lambda t: t.two(x=t.a, y=t.other),
     "the input 'y' is on a 5x7 texel grid and the output 'result' on 7x5; a pass reads inputs "
     "of its outputs' grid unless it resamples them: name 'y' for resampling to sample it over "
     "the output (nearest texel)"),
    ("one output more than GL draws",
     lambda t: t.ctx.kernel(" out_o0 = vec4(1.0);",
                            outputs=["o%d" % i for i in range(t.draws + 1)]),
     "the kernel has {t.more} outputs; this OpenGL draws {t.draws} at once (GL_MAX_DRAW_BUFFERS)"),
    ("an output that is also an input",
     lambda t: t.ctx.kernel("out_x = texture2D(x, location);", inputs=("x",), outputs=("x",)),
     "the name 'x' is given twice (as an input and an output)"),
    ("a for loop with no condition",
     lambda t: t.ctx.kernel(" for (;;) {}\n gl_FragColor = vec4(1.0);"),
     "the kernel has a for loop whose condition is empty, which never ends: a pass cannot be "
     "stopped, and GL gives no result for it; bound the loop, as in for (int i = 0; i < N; i++)"),
    ("a while (true) loop",
     lambda t: t.ctx.kernel(" while (true) {\n   gl_FragColor = vec4(1.0);\n }"),
     "the kernel has a while loop whose condition is always true, which never ends: a pass "
     "cannot be stopped, and GL gives no result for it; bound the loop, as in "
     "for (int i = 0; i < N; i++)"),
    ("gl_FragColor in a body of two outputs",
     lambda t: t.ctx.kernel("gl_FragColor = texture2D(x, location);", inputs=("x",),
                            outputs=("p", "q")),
     "the kernel has 2 outputs and writes gl_FragColor, which stands for a single output: write "
     "each output as out_p and out_q (or gl_FragData[i] for output i)"),
    ("gl_FragColor in the prelude of three outputs",
     lambda t: t.ctx.kernel("fill(); // not out_p, out_q\n out_r = vec4(0.0);",
                            outputs=("p", "q", "r"),
                            prelude="void fill() { gl_FragColor = vec4(1.0); }\n"),
     "the kernel has 3 outputs and writes gl_FragColor, which stands for a single output: write "
     "each output as out_p, out_q and out_r (or gl_FragData[i] for output i)"),
    ("a 0-d array", lambda t: t.ctx.array(np.float32(2.0)),
     "shape () cannot map to texels: give (N,), (H, W) or (H, W, C) with C from 1 to 4"),
    ("a side no size holds", lambda t: t.ctx.empty((2 ** 64, 1, 4)),
     "shape (18446744073709551616, 1, 4) is too large"),
    ("an unknown GL API", lambda t: gpgpu.Context(api="vulkan"),
     "'vulkan' is not a GL API: give compat, core or gles"),
    ("an unknown GL API for a window", lambda t: gpgpu.Context(window=True, api="Compat"),
     "'Compat' is not a GL API: give compat, core or gles"),
    ("another API than the living context's", lambda t: gpgpu.Context(api=other_api(t.ctx.api)),
     "a context of {t.asked} is asked for while the process's headless context of {t.living} "
     "lives; a process has one GL context at a time"),
    ("GPGPU_GL_API naming another API than the living context's",
     lambda t: context_under(other_api(t.ctx.api)),
     "a context of {t.asked} (GPGPU_GL_API={t.other}) is asked for while the process's headless "
     "context of {t.living} lives; a process has one GL context at a time"),
    ("two outputs feeding one array",
     lambda t: t.pair.iterate(2, {"p": "x", "q": "x"}, x=t.ctx.array(X)),
     "the kernel's outputs 'p' and 'q' both feed back into one array; each output feeds a "
     "different one"),
]


@pytest.mark.parametrize("call, sentence", [c[1:] for c in MISTAKES], ids=[c[0] for c in MISTAKES])
def test_the_library_refuses_before_building(kit, call, sentence):
    ctx = kit.ctx
    built, programs = ctx.programs_built, ctx.gl_objects()["programs"]
    with pytest.raises(gpgpu.MisuseError) as raised:
        call(kit)
    assert str(raised.value) == sentence.format(t=types.SimpleNamespace(
        more=kit.draws + 1, draws=kit.draws,
        asked=API_TITLES[other_api(ctx.api)],
        living=API_TITLES[ctx.api], other=other_api(ctx.api)))
    assert isinstance(raised.value, ValueError)
    assert ctx.programs_built == built and ctx.gl_objects()["programs"] == programs
    np.testing.assert_array_equal(good(kit.k, kit.a).numpy(), 2 * X + np.float32([1, 2, 3, 0]))


def test_more_inputs_than_a_pass_samples_are_refused_with_the_limit(kit):
    # A fragment shader samples at most GL_MAX_TEXTURE_IMAGE_UNITS arrays (32 on
    # llvmpipe), fewer than the combined units of every stage (192): one more
    # input is the sentence, not the linker's error.
    units = kit.ctx.info["texture_units"]
    names = ["x%d" % i for i in range(units + 1)]
    body = "gl_FragColor = " + " + ".join("texture2D(%s, location)" % n for n in names) + ";"
    with pytest.raises(gpgpu.MisuseError) as raised:
        kit.ctx.kernel(body, inputs=names)
    assert str(raised.value) == ("the kernel has %d inputs; a pass on this OpenGL samples at "
                                 "most %d arrays (GL_MAX_TEXTURE_IMAGE_UNITS)" % (units + 1, units))
    fewer = kit.ctx.kernel(body.replace(" + texture2D(%s, location)" % names[-1], ""),
                           inputs=names[:-1])
    np.testing.assert_array_equal(fewer(**{n: kit.a for n in names[:-1]}).numpy(), units * X)


def test_threads_for_refuses_a_grid_gl_cannot_make_as_an_array_of_it_is(kit):
    side = kit.ctx.max_texture_size
    for shape in [(1, side + 1), (side + 1, 1, 4), (4 * 1024 * (side + 1),)]:
        with pytest.raises(gpgpu.ResourceError) as threads:
            gpgpu.threads_for(shape)
        with pytest.raises(gpgpu.ResourceError) as array:
            kit.ctx.empty(shape)
        # The same grid and the same reason; the array's names GL's error too.
        grid = re.search(r"\((\d+x\d+) texels", str(array.value)).group(1)
        why = "a side is not between 1 and GL_MAX_TEXTURE_SIZE (%d)" % side
        assert str(threads.value) == "OpenGL cannot make an array of shape %s (%s texels): %s" % (
            shape, grid, why)
        assert str(array.value).endswith("): %s (GL_INVALID_VALUE)" % why)
    assert gpgpu.threads_for((side, side)) == min(32, os.cpu_count())


# Loops that never end, in plain sight or in disguise: (name, body, the
# sentence's middle). Each is refused before GL builds anything.
ENDS_NEVER = ": a pass cannot be stopped, and GL gives no result for it; bound the loop, as in " \
    "for (int i = 0; i < N; i++)"
ENDLESS_LOOPS = [
    ("while (1 > 0)", " while (1 > 0) s += 1.0;",
     "a while loop whose condition is always true, which never ends"),
    ("for (; true && true;)", " for (; true && true;) s += 1.0;",
     "a for loop whose condition is always true, which never ends"),
    ("while (!false)", " while (!false) { s += 1.0; }",
     "a while loop whose condition is always true, which never ends"),
    ("do while (1 == 1)", " do { s += 1.0; } while (1 == 1);",
     "a while loop whose condition is always true, which never ends"),
    ("a folded mix of literals", " while ((2 * 3 - 6 == 0 ? 1.5 : -1.0) > float(1) ^^ false) {}",
     "a while loop whose condition is always true, which never ends"),
    ("a const that is true", " const bool forever = 2 > 1;\n while (forever) s += 1.0;",
     "a while loop whose condition is always true, which never ends"),
    ("i += 0", " for (int i = 0; i < 10; i += 0) s += 1.0;",
     "a for loop whose step (i += 0) leaves its counter 'i' where it is, which never ends"),
    ("i -= 0 to a bound of the call's", " for (int i = 0; i < n; i -= 0) s += 1.0;",
     "a for loop whose step (i -= 0) leaves its counter 'i' where it is, which never ends"),
    ("i = i + 0 of a counter declared before", " int i;\n for (i = 0; i < 10; i = i + 0) s += 1.0;",
     "a for loop whose step (i = i + 0) leaves its counter 'i' where it is, which never ends"),
    ("i *= 1", " for (int i = 1; i < 10; i *= 1) s += 1.0;",
     "a for loop whose step (i *= 1) leaves its counter 'i' where it is, which never ends"),
    ("x += 0.0", " for (float x = 0.0; x < 1.0; x += 0.0) s += 1.0;",
     "a for loop whose step (x += 0.0) leaves its counter 'x' where it is, which never ends"),
    ("i *= 2 from 0", " for (int i = 0; i < 10; i *= 2) s += 1.0;",
     "a for loop whose step (i *= 2) stops its counter 'i' short of its bound (i < 10), which "
     "never ends"),
    ("i-- under i < 10", " for (int i = 0; i < 10; i--) s += 1.0;",
     "a for loop whose step (i--) takes its counter 'i' away from its bound (i < 10), which "
     "never ends"),
    ("i++ over i > 0", " for (int i = 10; i > 0; i++) s += 1.0;",
     "a for loop whose step (i++) takes its counter 'i' away from its bound (i > 0), which "
     "never ends"),
    ("x -= 0.5 under 10.0 > x", " for (float x = 0.0; 10.0 > x; x -= 0.5) s += 1.0;",
     "a for loop whose step (x -= 0.5) takes its counter 'x' away from its bound (10.0 > x), "
     "which never ends"),
    ("i += 3 past i != 10", " for (int i = 0; i != 10; i += 3) s += 1.0;",
     "a for loop whose step (i += 3) takes its counter 'i' past its bound (i != 10) without "
     "meeting it, which never ends"),
]


def counting(ctx, body, **kernel):
    """The kernel of `body` between a sum s = 0.0 and gl_FragColor = vec4(s)."""
    k = ctx.kernel(" float s = 0.0;\n" + body + "\n gl_FragColor = vec4(s);", **kernel)
    return k


@pytest.mark.parametrize("body, sentence", [c[1:] for c in ENDLESS_LOOPS],
                         ids=[c[0] for c in ENDLESS_LOOPS])
def test_a_loop_that_never_ends_is_refused(kit, body, sentence):
    ctx = kit.ctx
    built = ctx.programs_built
    with pytest.raises(gpgpu.MisuseError) as raised:
        counting(ctx, body, params={"n": "int"})
    assert str(raised.value) == "the kernel has " + sentence + ENDS_NEVER
    assert ctx.programs_built == built


# Loops whose turns the text tells: (name, body, the steps llvmpipe spends
# on them -- each turn of a loop and each end of one but the last -- and the
# sum they compute). Past the context's loop cap the kernel is refused with
# the steps and the cap; under it the sum is exact.
COUNTED_LOOPS = [
    ("a loop of 60000", " for (int i = 0; i < 60000; i++) s += 1.0;", 60000, 60000),
    ("a loop of 65535", " for (int i = 65535; i > 0; --i) s += 1.0;", 65535, 65535),
    ("200 x 200", " for (int i = 0; i < 200; i++)\n  for (int j = 0; j < 200; j++) s += 1.0;",
     40400, 40000),
    ("255 x 255", " for (int i = 0; i < 255; i++) {\n  for (int j = 0; j < 255; j++) { s += 1.0; }\n }",
     65535, 65025),
    ("two loops of 32767",
     " for (int i = 0; i < 32767; i++) s += 1.0;\n for (int j = 0; j < 32767; j++) s += 1.0;",
     65535, 65534),
    ("a float counter by 0.1", " for (float x = 0.0; x < 1.0; x += 0.1) s += 1.0;", 10, 10),
    ("i *= 2", " for (int i = 1; i <= 1024; i *= 2) s += 1.0;", 11, 11),
    ("i != 9 by 3", " for (int i = 0; i != 9; i += 3) s += 1.0;", 3, 3),
    ("a wrong-way step that never turns", " for (int i = 10; i < 5; i--) s += 1.0;", 0, 0),
    ("while (false) and do-while (false)",
     " while (1 < 0) s += 10.0;\n do { s += 1.0; } while (false);", 1, 1),
    ("a loop of 100000", " for (int i = 0; i < 100000; i++) s += 1.0;", 100000, 100000),
    ("a const bound", " const int N = 70000;\n for (int i = 0; i < N; i++) s += 1.0;", 70000,
     70000),
    ("a #define bound", "#define N 3 * 23000\n for (int i = 0; N > i; i += 1) s += 1.0;", 69000,
     69000),
    ("300 x 300", " for (int i = 0; i < 300; i++)\n  for (int j = 0; j < 300; j++) s += 1.0;",
     90600, 90000),
    ("255 x 256", " for (int i = 0; i < 255; i++) {\n  for (int j = 0; j < 256; j++) { s += 1.0; }\n }",
     65790, 65280),
    ("two loops of 32767 and 32768",
     " for (int i = 0; i < 32767; i++) s += 1.0;\n for (int j = 0; j < 32768; j++) s += 1.0;",
     65536, 65535),
    ("a loop of 40000 in a prelude function and one in the body",
     " s = twice();\n for (int i = 0; i < 40000; i++) s += 1.0;", 80001, 120000),
]
PRELUDE = "float twice() {\n float t = 0.0;\n for (int i = 0; i < 40000; i++) t += 2.0;\n return t;\n}\n"


@pytest.mark.parametrize("body, steps, total", [c[1:] for c in COUNTED_LOOPS],
                         ids=[c[0] for c in COUNTED_LOOPS])
def test_a_loop_past_the_cap_is_refused_and_one_under_it_is_exact(kit, body, steps, total):
    ctx = kit.ctx
    cap = ctx.loop_cap
    prelude = PRELUDE if "twice" in body else ""
    if cap < 2 ** 20 and steps > cap:
        built = ctx.programs_built
        with pytest.raises(gpgpu.MisuseError) as raised:
            counting(ctx, body, prelude=prelude)
        assert str(raised.value) == (
            "the kernel's loops take %d steps a texel (each turn of a loop, nested loops "
            "multiplied, and each end of a loop but the last), past this OpenGL's loop cap of %d, "
            "after which it ends loops early without an error; lower the bounds or split the "
            "work over several passes" % (steps, cap))
        assert ctx.programs_built == built
    else:
        k = counting(ctx, body, prelude=prelude)
        assert k(shape=(2, 3, 4)).numpy().tolist() == np.full((2, 3, 4), total, np.float32).tolist()


def test_a_loop_bound_by_a_parameter_runs_to_the_cap_in_silence(kit):
    """What no text tells: a bound given at run time is cut at the cap on
    llvmpipe, with no error; under it the count is exact."""
    ctx = kit.ctx
    k = counting(ctx, " for (int i = 0; i < n; i++) s += 1.0;", params={"n": "int"})
    cap = ctx.loop_cap
    assert k(n=1000, shape=(1, 1, 4)).numpy()[0, 0, 0] == 1000
    if cap < 2 ** 20:
        assert k(n=cap + 1000, shape=(1, 1, 4)).numpy()[0, 0, 0] == cap


def test_error_classes_are_the_bindings_shown_as_gpgpus(kit):
    classes = [gpgpu.Error, gpgpu.BuildError, gpgpu.MissingFeatureError, gpgpu.ResourceError,
               gpgpu.MisuseError]
    for cls in classes:
        assert cls is getattr(gpgpu.errors, cls.__name__) is getattr(gpgpu._core, cls.__name__)
        assert cls.__module__ == "gpgpu" and (cls.__doc__ or "").strip()
        assert cls is gpgpu.Error or issubclass(cls, gpgpu.Error)
    assert issubclass(gpgpu.MisuseError, ValueError)
    assert not issubclass(gpgpu.BuildError, ValueError)
    # A build error crosses processes (Dask sends errors by pickle) whole.
    with pytest.raises(gpgpu.BuildError) as raised:
        kit.ctx.kernel(BODY_LINE_2, inputs=("x",))
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is gpgpu.BuildError and str(again) == str(raised.value)
    assert (again.section, again.line, again.log) == ("kernel body", 2, raised.value.log)


def on_thread(name, action):
    """`action` run on a thread called `name`; what it raised, raised here."""
    raised = []

    def run():
        try:
            action()
        except BaseException as error:  # noqa: BLE001 - raised again on the caller's thread
            raised.append(error)
    worker = threading.Thread(target=run, name=name)
    worker.start()
    worker.join()
    if raised:
        raise raised[0]


IMG = "gl_FragColor = texture2D(img, location);"
# Internal names a sentence must never show: an array's made-up name, and a
# line of the generated shader ("0:2(" in Mesa's log, "line 2").
INTERNAL = re.compile(r"'a\d+'|\ba\d+\b|''|0:2\(|line 2")
# (name, the failing call, the exception, text the sentence holds in the
# user's own names; {side}: GL_MAX_TEXTURE_SIZE). A build error's log is the
# driver's: its sentence is checked for the parts the library adds.
OWN_NAMES = [
    ("out= is the input", lambda t: t.ctx.kernel(IMG, inputs=("img",))(img=t.a, out=t.a),
     gpgpu.MisuseError,
     "the kernel into 'result' samples 'img' itself; a pass cannot read the array it writes "
     "(read a copy of it instead)"),
    ("an array too large", lambda t: t.ctx.empty((1, t.ctx.max_texture_size + 1, 4)),
     gpgpu.ResourceError,
     "OpenGL cannot make a float32 array of shape (1, {side1}, 4) ({side1}x1 texels, "),
    ("out= of the wrong shape",
     lambda t: t.ctx.kernel(IMG, inputs=("img",))(img=t.a, out=t.ctx.empty((W, H, 4))),
     gpgpu.MisuseError,
     "the output 'result' is on a 5x7 texel grid and its input 'img' on 7x5; a pass writes "
     "outputs of its inputs' grid: give an output on 7x5, or name 'img' for resampling to "
     "sample it over the output (nearest texel)"),
    ("a misspelt input",
     lambda t: t.ctx.kernel("gl_FragColor = texture2D(photo, location) * g;", inputs=("foto",),
                            params={"g": "float"}),
     gpgpu.BuildError, "; the kernel declares the input 'foto' and the parameter 'g'"),
    ("an undeclared name and no inputs", lambda t: t.ctx.kernel("gl_FragColor = vec4(gain);"),
     gpgpu.BuildError, "; the kernel declares no inputs and no parameters"),
    ("two inputs, two parameters",
     lambda t: t.ctx.kernel("gl_FragColor = texture2D(c, location);", inputs=("a", "b"),
                            params={"m": "float", "n": "int"}),
     gpgpu.BuildError, "; the kernel declares the inputs 'a' and 'b' and the parameters 'm' and 'n'"),
    ("a missing ; in a one-line body", lambda t: t.ctx.kernel("gl_FragColor = vec4(1.0)"),
     gpgpu.BuildError, "a GLSL shader did not build: kernel body line 1, at its end (error: "),
    ("a missing ; at the end of a prelude",
     lambda t: t.ctx.kernel("gl_FragColor = vec4(k);", prelude="const float k = 1.0"),
     gpgpu.BuildError, "a GLSL shader did not build: prelude line 1, at its end (error: "),
    ("feedback into an input of other edges",
     lambda t: t.k.iterate(2, {"result": "x"}, x=t.a.copy(), out=t.ctx.empty(X.shape, "wrap"),
                           a=1.0, v=(0, 0), n=0),
     gpgpu.MisuseError,
     "the input 'x' has clamp edges and the output 'result' wrap; a pass's output can only feed "
     "an input of its own edge mode"),
    ("outputs of two sizes",
     lambda t: t.pair(x=t.a, outs=(t.ctx.empty((H, W, 4)), t.ctx.empty((W, H, 4)))),
     gpgpu.MisuseError, "the kernel's outputs 'p' and 'q' differ in size ((5, 7, 4) on 7x5 texels "
                        "against (7, 5, 4) on 5x7); one pass writes outputs of one size"),
    ("one array for two outputs",
     lambda t: (lambda o: t.pair(x=t.a, outs=(o, o)))(t.ctx.empty((H, W, 4))),
     gpgpu.MisuseError,
     "the kernel's outputs 'p' and 'q' are given one array; each output writes an array of its "
     "own"),
    ("ndimage into its own input",
     lambda t: __import__("gpgpu.ndimage").ndimage.uniform_filter(t.a, 3, output=t.a),
     gpgpu.MisuseError, "ndimage writes its result into another array than its input"),
    ("a kernel called from another thread",
     lambda t: on_thread("worker", lambda: good(t.k, t.a)), gpgpu.MisuseError,
     "the GL context is used from thread 'worker', and it is current on thread 'MainThread' "
     "(the process's headless GL context "),
]


@pytest.mark.parametrize("call, error, sentence", [c[1:] for c in OWN_NAMES],
                         ids=[c[0] for c in OWN_NAMES])
def test_a_sentence_names_what_the_user_named(kit, call, error, sentence):
    with pytest.raises(error) as raised:
        call(kit)
    text = str(raised.value)
    expected = sentence.format(side1=kit.ctx.max_texture_size + 1)
    assert expected in text
    if not isinstance(raised.value, gpgpu.BuildError):
        assert text == expected or expected.endswith((", ", " context ", "(error: "))
    assert not INTERNAL.search(text), text
    np.testing.assert_array_equal(good(kit.k, kit.a).numpy(), 2 * X + np.float32([1, 2, 3, 0]))


def test_an_integer_literal_in_a_float_expression_gets_a_hint_where_glsl_wants_a_point(kit):
    """GLSL 1.10 and GLSL ES turn no int into a float; GLSL 3.30 does."""
    ctx = kit.ctx
    body = "gl_FragColor = 2 * texture2D(x, location);"
    if ctx.api == "core":
        np.testing.assert_array_equal(ctx.kernel(body, inputs=("x",))(x=kit.a).numpy(), 2 * X)
        return
    with pytest.raises(gpgpu.BuildError) as raised:
        ctx.kernel(body, inputs=("x",))
    dialect = "GLSL 1.10" if ctx.api == "compat" else "GLSL ES 3.00"
    assert str(raised.value).endswith(
        "; %s turns no int into a float: write an integer literal in a float expression with a "
        "point (2.0, not 2)" % dialect)
    assert raised.value.line == 1
    # A conversion error with no integer literal on its line gets no hint.
    with pytest.raises(gpgpu.BuildError) as plain:
        ctx.kernel(" int n = 3;\n gl_FragColor = n * texture2D(x, location);", inputs=("x",))
    assert "turns no int" not in str(plain.value) and plain.value.line == 2
