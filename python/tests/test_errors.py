"""Every mistake raises, and the same interpreter computes right just after."""

import types

import numpy as np
import pytest

import gpgpu
from conftest import H, W, integers

X = integers((H, W, 4), 20)


@pytest.fixture(scope="module")
def kit(ctx):
    """The context, a kernel with parameters, an array for it, and a kernel
    with two outputs."""
    k = ctx.kernel("gl_FragColor = a * texture2D(x, location) + vec4(v, float(n), 0.0);",
                   inputs=("x",), params={"a": "float", "v": "vec2", "n": "int"})
    pair = ctx.kernel("out_p = texture2D(x, location);\n out_q = out_p;", inputs=("x",),
                      outputs=("p", "q"))
    return types.SimpleNamespace(ctx=ctx, k=k, a=ctx.array(X), pair=pair)


def good(k, a, **changed):
    args = dict(x=a, a=2.0, v=(1, 2), n=3)
    args.update(changed)
    return k(**args)


def iterate_calling(t, action):
    """Three passes of t.k fed back into a copy of t.a, `action` after the second."""
    def callback(number, out):
        if number == 2:
            action()
    return t.k.iterate(3, {"out": "x"}, callback=callback, x=t.a.copy(), a=1.0, v=(0, 0), n=0)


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
    ("half-float dtype", lambda t: t.ctx.array(X.astype(np.float16)), TypeError, {}),
    ("three channels", lambda t: t.ctx.array(X[..., :3]), ValueError, {}),
    ("two dimensions", lambda t: t.ctx.array(X[..., 0]), ValueError, {}),
    ("no floats", lambda t: t.ctx.empty(0), ValueError, {}),
    ("unknown edge", lambda t: t.ctx.array(X, edge="reflect"), ValueError, {}),
    ("unknown parameter", lambda t: good(t.k, t.a, b=1.0), TypeError, {}),
    ("missing parameter", lambda t: t.k(x=t.a, a=2.0, v=(1, 2)), TypeError, {}),
    ("float for an int parameter", lambda t: good(t.k, t.a, n=2.5), TypeError, {}),
    ("number for a vec2 parameter", lambda t: good(t.k, t.a, v=1.0), TypeError, {}),
    ("three numbers for a vec2", lambda t: good(t.k, t.a, v=(1, 2, 3)), ValueError, {}),
    ("missing input", lambda t: t.k(a=2.0, v=(1, 2), n=3), TypeError, {}),
    ("numpy array as input", lambda t: good(t.k, X), TypeError, {}),
    ("unknown parameter type",
     lambda t: t.ctx.kernel("", params={"m": "mat4"}), ValueError, {}),
    ("self-read", lambda t: good(t.k, t.a, out=t.a), gpgpu.MisuseError, {}),
    ("outputs of two sizes",
     lambda t: t.pair(x=t.a, outs=(t.ctx.empty((H, W, 4)), t.ctx.empty((W, H, 4)))),
     gpgpu.MisuseError, {}),
    ("feedback across edge modes",
     lambda t: t.k.iterate(2, {"out": "x"}, x=t.a.copy(), out=t.ctx.empty(X.shape, "wrap"),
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
    ("unknown reduction", lambda t: t.ctx.reduction("", op="mean"), ValueError, {}),
    ("show without a window", lambda t: t.ctx.show(t.a), gpgpu.MisuseError, {}),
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
    if isinstance(raised.value, gpgpu.Error):
        assert "\n" not in str(raised.value)
    if isinstance(raised.value, gpgpu.BuildError):
        assert "syntax error" in raised.value.log and "+* 2.0" in raised.value.source
    assert ctx.programs_built == built  # a failed build counts nothing
    np.testing.assert_array_equal(good(k, a).numpy(), 2 * X + np.float32([1, 2, 3, 0]))
