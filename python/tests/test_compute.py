"""Each capability once, at awkward sizes, against NumPy on real Mesa."""

import importlib
import tracemalloc
import types

import numpy as np
import pytest

import gpgpu
from conftest import H, W, integers

AXPY = "gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);"

# (H, W, 4); one row of whole texels; whole rows of 1024 texels; and lengths
# that fill neither a texel nor a row, whose grids end in zero padding.
SHAPES = [(H, W, 4), (12,), (3 * 4096,), (10,), (10000003,)]


@pytest.fixture(scope="module")
def axpy(ctx):
    return ctx.kernel(AXPY, inputs=("x", "y"))


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_elementwise_matches_numpy(ctx, axpy, shape):
    x, y = integers(shape, 1), integers(shape, 2)
    result = axpy(x=ctx.array(x), y=ctx.array(y.astype(np.float64)))
    assert result.shape == shape and result.dtype == np.float32
    np.testing.assert_array_equal(result.numpy(), 2 * x + y)


def test_rows_are_numpy_rows(ctx):
    # No inputs: the pass covers shape=, and NumPy's [i, j] is the texel at
    # gl_FragCoord (j + 0.5, i + 0.5).
    where = ctx.kernel("gl_FragColor = vec4(gl_FragCoord.xy, 0.0, 1.0);")
    got = where(shape=(H, W, 4)).numpy()
    i, j = np.mgrid[0:H, 0:W]
    np.testing.assert_array_equal(got[..., 0], j + 0.5)
    np.testing.assert_array_equal(got[..., 1], i + 0.5)


@pytest.mark.parametrize("shape", [(H, W, 4), (10,)], ids=str)
def test_read_into_preallocated_array(ctx, shape):
    x = integers(shape, 3)
    a = ctx.array(x[::-1].copy()[::-1])  # a non-contiguous view: copied on upload
    out = np.full(shape, np.nan, np.float32)
    address = out.ctypes.data
    assert a.read(out=out) is out
    assert out.ctypes.data == address
    np.testing.assert_array_equal(out, x)


def test_read_into_out_allocates_nothing(ctx):
    big = ctx.array(np.ones((256, 256, 4), np.float32))  # 1 MiB
    out = np.empty(big.shape, np.float32)

    def peak(read):
        tracemalloc.start()
        try:
            read()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    assert peak(lambda: big.read(out=out)) < 64 * 1024
    assert peak(big.numpy) >= 1 << 20  # the measure does see a new array
    assert out.min() == out.max() == 1.0


def test_several_outputs(ctx):
    # gl_FragColor in a comment is no write of it (a written one is refused).
    both = ctx.kernel(" vec4 a = texture2D(x, location), b = texture2D(y, location);\n"
                      " out_sum = a + b; // not gl_FragColor\n out_diff = a - b;\n",
                      inputs=("x", "y"), outputs=("sum", "diff"))
    x, y = integers((H, W, 4), 4), integers((H, W, 4), 5)
    a, b = ctx.array(x), ctx.array(y)
    total, diff = both(x=a, y=b)
    np.testing.assert_array_equal(total.numpy(), x + y)
    np.testing.assert_array_equal(diff.numpy(), x - y)
    into = (ctx.empty(x.shape), ctx.empty(x.shape))
    got = both(x=b, y=a, outs=into)
    assert got[0] is into[0] and got[1] is into[1]
    np.testing.assert_array_equal(into[1].numpy(), y - x)


def test_an_output_may_be_an_input_whose_scale_alone_is_read(ctx):
    # No texel of x is read, so writing into x reads nothing it writes; the
    # body that samples x into x is refused (test_errors' self-read).
    scale = ctx.kernel("gl_FragColor = vec4(xScale, texture2D(y, location).rg);",
                       inputs=("x", "y"))
    y = integers((H, W, 4), 6)
    x, b = ctx.array(integers((H, W, 4), 7)), ctx.array(y)
    assert scale(x=x, y=b, out=x) is x
    want = np.concatenate([np.broadcast_to(np.float32([1 / W, 1 / H]), (H, W, 2)), y[..., :2]], axis=2)
    np.testing.assert_array_equal(x.numpy(), want)


def test_parameters_change_between_calls_of_one_program(ctx):
    built = ctx.programs_built
    k = ctx.kernel("gl_FragColor = a * texture2D(x, location) + vec4(v, float(n), 0.0)"
                   " + vec4(w, 0.0) + q;",
                   inputs=("x",), params={"a": "float", "v": "vec2", "n": "int",
                                          "w": "vec3", "q": "vec4"})
    assert ctx.programs_built == built + 1
    program = k.program
    x = integers((H, W, 4), 6)
    a = ctx.array(x)
    for scale, v, n, w, q in [(2.0, (1, 2), 3, (0, 0, 0), (0, 0, 0, 0)),
                              (-0.5, (10, -4), -7, (1, 2, 3), (0.25, 0, 0, 8)),
                              (0, np.array([0.25, 0.5]), 0, [4, 4, 4], (1, 1, 1, 1))]:
        want = np.float32(scale) * x + np.float32([v[0], v[1], n, 0])
        want += np.float32([w[0], w[1], w[2], 0]) + np.float32(q)
        np.testing.assert_array_equal(k(x=a, a=scale, v=v, n=n, w=w, q=q).numpy(), want)
    # A timed series leaves the same result and builds nothing either.
    into = ctx.empty(x.shape)
    assert isinstance(k.time(x=a, a=1.0, v=(0, 0), n=0, w=(0, 0, 0), q=(0, 0, 0, 0), out=into),
                      float)
    np.testing.assert_array_equal(into.numpy(), x)
    assert ctx.programs_built == built + 1 and k.program == program


NEIGHBOURS = (" vec2 dx = vec2(xScale.x, 0.0), dy = vec2(0.0, xScale.y);\n"
              " gl_FragColor = texture2D(x, location) + 2.0 * texture2D(x, location - 2.0 * dx)\n"
              "     + 4.0 * texture2D(x, location + dx) + 8.0 * texture2D(x, location - dy)\n"
              "     + 16.0 * texture2D(x, location + 2.0 * dy);\n")


@pytest.mark.parametrize("edge, mode", [("clamp", "edge"), ("wrap", "wrap"),
                                        ("mirror", "symmetric"), ("zero", "constant")])
def test_edge_modes_match_numpy_pad(ctx, edge, mode):
    x = integers((H, W, 4), 7, 0, 10)
    padded = np.pad(x, ((2, 2), (2, 2), (0, 0)), mode)

    def at(di, dj):  # x[i + di, j + dj] with NumPy's edges
        return padded[2 + di:2 + di + H, 2 + dj:2 + dj + W]

    want = at(0, 0) + 2 * at(0, -2) + 4 * at(0, 1) + 8 * at(-1, 0) + 16 * at(2, 0)
    a = ctx.array(x)
    a.edge = edge
    result = ctx.kernel(NEIGHBOURS, inputs=("x",))(x=a)
    assert a.edge == edge and result.edge == edge
    np.testing.assert_array_equal(result.numpy(), want)


def test_iterate_with_feedback_and_callback(ctx):
    # Each pass: half the right-hand neighbour (wrapping), plus c, plus the pass number.
    step = ctx.kernel("gl_FragColor = 0.5 * texture2D(u, location + vec2(uScale.x, 0.0))"
                      " + texture2D(c, location) + float(passNumber);", inputs=("u", "c"))
    u0, c = integers((H, W, 4), 8), integers((H, W, 4), 9)
    states = [u0]
    for p in range(1, 11):
        states.append(np.float32(0.5) * np.roll(states[-1], -1, axis=1) + c + np.float32(p))
    u = ctx.array(u0, edge="wrap")
    seen = []
    result = step.iterate(10, {"result": "u"}, every=3,
                          callback=lambda n, out: seen.append((n, out.numpy())),
                          u=u, c=ctx.array(c))
    assert [n for n, _ in seen] == [3, 6, 9]
    for n, state in seen:
        np.testing.assert_array_equal(state, states[n])
    np.testing.assert_array_equal(result.numpy(), states[10])
    np.testing.assert_array_equal(u.numpy(), states[9])  # the feedback input: the pass before
    assert result.edge == "wrap"


HALVE = "gl_FragColor = 0.5 * texture2D(u, location + vec2(uScale.x, 0.0));"


def halvings(u0, passes):
    """NumPy's states of HALVE on wrapping edges: states[n] after n passes."""
    states = [u0]
    for _ in range(passes):
        states.append(np.float32(0.5) * np.roll(states[-1], -1, axis=1))
    return states


# What the callback returns after pass `at` (every other return being None),
# and the pass the run ends after: only False itself stops it.
@pytest.mark.parametrize("returned, at, ended", [
    (False, 4, 4), (False, 1, 1), (False, 10, 10), (None, 4, 10), (0, 4, 10), (True, 4, 10),
    ("", 4, 10), ([], 4, 10)], ids=repr)
def test_iterate_stops_when_the_callback_returns_false(ctx, returned, at, ended):
    step = ctx.kernel(HALVE, inputs=("u",))
    u0 = integers((H, W, 4), 31, 1, 50)
    states = halvings(u0, 10)
    u = ctx.array(u0, edge="wrap")
    seen = []

    def callback(n, out):
        seen.append(n)
        return returned if n == at else None

    result = step.iterate(10, {"result": "u"}, callback=callback, u=u)
    assert seen == list(range(1, ended + 1))
    assert step.passes_run == ended
    np.testing.assert_array_equal(result.numpy(), states[ended])
    np.testing.assert_array_equal(u.numpy(), states[ended - 1])


REDUCTIONS = {"sum": np.sum, "min": np.min, "max": np.max}


# (op, every, the pass whose reduction first goes below the bound, the pass
# the run ends after): the reduction is made only after every every-th pass.
@pytest.mark.parametrize("op, every, below_at, ended", [
    ("sum", 1, 6, 6), ("sum", 4, 6, 8), ("min", 2, 5, 6), ("max", 3, 3, 3), ("max", 1, 20, 12)],
    ids=str)
def test_iterate_stops_below_a_reduction_of_the_first_output(ctx, op, every, below_at, ended):
    step = ctx.kernel(HALVE, inputs=("u",))
    u0 = integers((H, W, 4), 32, 1, 50)
    states = halvings(u0, 20)
    # Channel 0 of the reduction halves each pass: 1.5 times its value after
    # below_at passes is below it then and above it the pass before.
    bound = 1.5 * float(REDUCTIONS[op](states[below_at][..., 0]))
    seen = []
    result = step.iterate(12, {"result": "u"}, every=every, reduce=op, stop_below=bound,
                          callback=lambda n, out: seen.append(n), u=ctx.array(u0, edge="wrap"))
    assert step.passes_run == ended
    assert seen == list(range(every, ended + 1, every))
    np.testing.assert_array_equal(result.numpy(), states[ended])


def test_iterate_stops_below_a_reduction_of_a_one_dimensional_output(ctx):
    # A one-dimensional output's own values (not its padding) are reduced.
    step = ctx.kernel("gl_FragColor = texture2D(x, location) - 1.0;", inputs=("x",))
    x = np.full(10, 5, np.float32)
    result = step.iterate(9, {"result": "x"}, reduce="min", stop_below=2.5, x=ctx.array(x))
    assert step.passes_run == 3
    np.testing.assert_array_equal(result.numpy(), x - 3)


@pytest.mark.parametrize("given, error, message", [
    (dict(stop_below=1.0), ValueError, r"^stop_below= is given without reduce="),
    (dict(reduce="sum"), ValueError, r"^reduce= is given without stop_below=$"),
    (dict(reduce="mean", stop_below=1.0), gpgpu.MisuseError,
     r"^'mean' is not a reduction: give sum, min or max$"),
    (dict(reduce="sum", stop_below=float("inf")), gpgpu.MisuseError, r"is not a finite number$"),
    (dict(reduce="sum", stop_below=float("nan")), gpgpu.MisuseError, r"is not a finite number$"),
    (dict(reduce="sum", stop_below="1"), TypeError, r"^stop_below must be a number"),
    (dict(reduce="sum", stop_below=True), TypeError, r"^stop_below must be a number"),
    (dict(reduce=1, stop_below=1.0), TypeError, r"^reduce must be a str"),
], ids=repr)
def test_iterate_refuses_a_stop_it_cannot_make(ctx, given, error, message):
    step = ctx.kernel(HALVE, inputs=("u",))
    u = ctx.array(integers((H, W, 4), 33), edge="wrap")
    before = u.numpy()
    with pytest.raises(error, match=message):
        step.iterate(3, {"result": "u"}, u=u, **given)
    np.testing.assert_array_equal(u.numpy(), before)


def test_one_dimensional_neighbours_read_zero_padding_every_pass(ctx):
    # 10 floats fill 2 texels and 2 floats of a third; the other 2 are padding.
    step = ctx.kernel(" vec2 dx = vec2(xScale.x, 0.0); vec4 v = texture2D(x, location);"
                      " vec4 n = texture2D(x, location + dx);\n"
                      " gl_FragColor = vec4(v.g, v.b, v.a, n.r) + 1.0;", inputs=("x",))
    x = np.arange(10, dtype=np.float32)
    # The same passes in NumPy on the grid's 12 floats: each float takes the
    # next one's value (the last channel the next texel's first, the last
    # texel clamping to itself), plus 1; the padding is zeros again after.
    p = np.zeros(12, np.float32)
    p[:10] = x
    for _ in range(4):
        texels = p.reshape(3, 4)
        right = texels[[1, 2, 2]]
        p = np.concatenate([texels[:, 1:], right[:, :1]], axis=1).reshape(-1) + 1
        p[10:] = 0
    result = step.iterate(4, {"result": "x"}, x=ctx.array(x))
    np.testing.assert_array_equal(result.numpy(), p[:10])
    assert result.numpy().tolist() == [8, 9, 10, 11, 12, 13, 4, 3, 2, 1]


PLACE = "gl_FragColor = vec4(wholeTexel, wholeSize) + vec4(0.0, 0.0, 0.0, float(passNumber));"


# (first_pass, origin, whole): a call's place in a larger computation;
# (row, column) as NumPy indexes, the texel wrapping around the whole grid.
@pytest.mark.parametrize("first_pass, origin, whole", [
    (1, (0, 0), None), (4, (5, 7), (10, 20)), (2, (-1, -2), (10, 20))], ids=str)
def test_a_call_reads_its_place_in_the_whole_array(ctx, first_pass, origin, whole):
    where = ctx.kernel(PLACE)
    rows, columns = whole or (H, W)
    got = where(shape=(H, W, 4), first_pass=first_pass, origin=origin, whole=whole).numpy()
    i, j = np.mgrid[0:H, 0:W]
    np.testing.assert_array_equal(got[..., 0], (j + origin[1]) % columns)
    np.testing.assert_array_equal(got[..., 1], (i + origin[0]) % rows)
    assert (got[..., 2] == columns).all() and (got[..., 3] == rows + first_pass).all()
    # iterate counts its passes on from first_pass.
    u = ctx.zeros((H, W, 4))
    last = ctx.kernel("gl_FragColor = texture2D(u, location) + float(passNumber);",
                      inputs=("u",)).iterate(3, {"result": "u"}, u=u, first_pass=first_pass)
    assert (last.numpy() == 3 * first_pass + 3).all()


def test_resampled_inputs_may_be_on_another_grid(ctx):
    # One column against W: every texel of a row reads that row's one texel.
    x, column = integers((H, W, 4), 16), integers((H, 1, 4), 17)
    a, c = ctx.array(x), ctx.array(column)
    add = ctx.kernel(AXPY, inputs=("x", "y"), resample=("y",))
    np.testing.assert_array_equal(add(x=a, y=c).numpy(), 2 * x + column)
    dot = ctx.reduction("gl_FragColor = texture2D(x, location) * texture2D(y, location);",
                        inputs=("x", "y"), resample="y")
    np.testing.assert_array_equal(dot(x=a, y=c), (x * column).reshape(-1, 4).sum(0))
    with pytest.raises(gpgpu.MisuseError, match="the input 'y' is on a 1x5 texel grid"):
        ctx.kernel(AXPY, inputs=("x", "y"))(x=a, y=c)


@pytest.mark.parametrize("shape", [(H, W, 4), (10,), pytest.param((10000003,),
                                                                    marks=pytest.mark.heavy)],
                         ids=str)
def test_reductions_match_numpy(ctx, shape):
    # 1 to 3: zeros from a grid's padding would show in min, and every
    # partial sum stays a whole number below 2**24.
    x = integers(shape, 10, 1, 4)
    a = ctx.array(x)
    flat = x.reshape(-1)
    channels = [flat[c::4] for c in range(4)]
    for reduce, numpy_reduce in [(ctx.sum, np.sum), (ctx.min, np.min), (ctx.max, np.max)]:
        got = reduce(a)
        assert got.dtype == np.float32 and got.shape == (4,)
        np.testing.assert_array_equal(got, [numpy_reduce(ch) for ch in channels])


def test_min_and_max_flush_denormals_as_documented(ctx):
    tiny = np.float32(1e-40)  # below float32's smallest normal, 2**-126
    a = ctx.array(np.full((H, W, 4), tiny, np.float32))
    assert (a.numpy() == tiny).all()  # the array itself keeps it
    for reduce in (ctx.min, ctx.max):
        got = reduce(a)
        # A pass may flush it to 0, and llvmpipe's does; never anything else.
        assert ((got == 0) | (got == tiny)).all(), got
        if "llvmpipe" in ctx.renderer:
            assert (got == 0).all(), got


def test_loop_cap_is_the_most_a_loop_counts(ctx):
    cap = ctx.loop_cap
    assert isinstance(cap, int) and 1 <= cap <= 2 ** 20 and ctx.loop_cap == cap
    if "llvmpipe" in ctx.renderer:
        assert cap == 65535
    count = ctx.kernel(" float c = 0.0;\n for (int i = 0; i < n; i++) c += 1.0;\n"
                       " gl_FragColor = vec4(c);", params={"n": "int"})
    assert count(shape=(1, 1, 4), n=cap).numpy()[0, 0, 0] == cap
    if cap < 2 ** 20:  # a longer loop stops there, with no error
        assert count(shape=(1, 1, 4), n=cap + 1).numpy()[0, 0, 0] == cap


def test_map_reduction(ctx):
    dot = ctx.reduction("gl_FragColor = k * texture2D(x, location) * texture2D(y, location);",
                        inputs=("x", "y"), params={"k": "float"}, op="sum")
    built = ctx.programs_built
    x, y = integers((H, W, 4), 11, -9, 9), integers((H, W, 4), 12, -9, 9)
    a, b = ctx.array(x), ctx.array(y)
    for k in (1.0, -2.0):
        np.testing.assert_array_equal(dot(x=a, y=b, k=k), (k * x * y).reshape(-1, 4).sum(0))
    assert ctx.programs_built == built
    biggest = ctx.reduction("gl_FragColor = -texture2D(x, location);", inputs=("x",), op="max")
    z = integers((10,), 13, 1, 9)
    np.testing.assert_array_equal(biggest(x=ctx.array(z)),
                                  [(-z[c::4]).max() for c in range(4)])


def test_copy_set_zeros(ctx):
    x, y = integers((H, W, 4), 14), integers((H, W, 4), 15)
    a = ctx.array(x, edge="mirror")
    b = a.copy()
    a.set(np.asfortranarray(y))
    np.testing.assert_array_equal(a.numpy(), y)
    np.testing.assert_array_equal(b.numpy(), x)
    assert b.edge == "mirror" and b.shape == a.shape
    for shape in [(H, W, 4), 10]:
        zeros = ctx.zeros(shape)
        assert not zeros.numpy().any() and zeros.size == np.prod(shape)


def test_every_public_name_is_documented():
    import gpgpu

    undocumented = []
    for name in gpgpu.__all__:
        thing = getattr(gpgpu, name)
        if isinstance(thing, tuple):
            continue
        if not (thing.__doc__ or "").strip():
            undocumented.append(name)
        # Members of the package's own classes, inherited ones included.
        for cls in getattr(thing, "__mro__", ()):
            if cls.__module__.startswith("gpgpu"):
                for member, value in vars(cls).items():
                    if not member.startswith("_") and not (value.__doc__ or "").strip():
                        undocumented.append(name + "." + member)
    assert not undocumented and (gpgpu.__doc__ or "").strip()


@pytest.mark.parametrize("name", ["gpgpu", "gpgpu.dask", "gpgpu.ndimage"])
def test_a_module_shows_its_own_names_only(name):
    # What dir() (and so a shell's completion) shows: the names of __all__
    # and the package's own submodules, none of the modules it imports.
    if name == "gpgpu.dask":
        pytest.importorskip("distributed")
    module = importlib.import_module(name)
    shown = [n for n in dir(module) if not n.startswith("_")]
    foreign = [n for n in shown if isinstance(getattr(module, n), types.ModuleType)
               and not getattr(module, n).__name__.startswith("gpgpu.")]
    assert not foreign
    assert not set(shown) - set(module.__all__) - {"dask", "errors", "ndimage"}
    assert len(set(module.__all__)) == len(module.__all__)
    for public in module.__all__:
        assert not isinstance(getattr(module, public), types.ModuleType)
