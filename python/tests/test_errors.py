"""Every mistake raises, and the same interpreter computes right just after."""

import pickle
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
    ("big-endian floats", lambda t: t.ctx.array(X.astype(">f4")), TypeError, {}),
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
        more=kit.draws + 1, draws=kit.draws, asked=API_TITLES[other_api(ctx.api)],
        living=API_TITLES[ctx.api]))
    assert isinstance(raised.value, ValueError)
    assert ctx.programs_built == built and ctx.gl_objects()["programs"] == programs
    np.testing.assert_array_equal(good(kit.k, kit.a).numpy(), 2 * X + np.float32([1, 2, 3, 0]))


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
