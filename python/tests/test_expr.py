"""Arrays as NumPy arrays: operators, ufuncs, broadcasting, slices, stacks,
reductions and in-place operations as expressions computed in one pass,
against NumPy."""

import numpy as np
import pytest

import gpgpu

H, W = 5, 7
# NumPy's own warnings for the references at NaN, infinities and the like.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")
DTYPES = ("float32", "float16", "uint8")
SHAPES = ((H, W), (H, W, 4), (37,))


def data(shape, dtype, seed, positive=False):
    rng = np.random.default_rng(seed)
    if dtype == "uint8":
        return rng.integers(1 if positive else 0, 256, shape).astype(np.uint8)
    low = 0.5 if positive else -4.0
    return rng.uniform(low, 4.0, shape).astype(dtype)


def numpy_dtype(result):
    """Our dtype for NumPy's: float64 is float32 here, bool is uint8 (0 or 1)."""
    dtype = np.asarray(result).dtype
    return {np.dtype(np.float64): np.dtype(np.float32),
            np.dtype(np.bool_): np.dtype(np.uint8)}.get(dtype, dtype)


def check(got, a_np, b_np, fn, rtol=None):
    """`got` (a gpgpu array) against fn on NumPy's arrays: its dtype NumPy's
    (as numpy_dtype maps it); whole-number results exactly, float ones
    against fn in float64 within their dtype's rounding."""
    native = fn(a_np, b_np)
    want_dtype = numpy_dtype(native)
    assert got.dtype == want_dtype
    result = got.numpy()
    if want_dtype == np.uint8:
        np.testing.assert_array_equal(result, np.asarray(native).astype(np.uint8))
        return
    precise = np.asarray(fn(a_np.astype(np.float64), b_np.astype(np.float64)))
    tol = rtol or (2e-3 if want_dtype == np.float16 else 2e-6)
    np.testing.assert_allclose(result.astype(np.float64), precise.astype(want_dtype), rtol=tol,
                               atol=tol)


OPERATORS = [
    ("a + b", lambda a, b: a + b),
    ("a - b", lambda a, b: a - b),
    ("a * b", lambda a, b: a * b),
    ("a / b", lambda a, b: a / b),
    ("a % b", lambda a, b: a % b),
    ("b ** 2", lambda a, b: b ** 2),
    ("-a", lambda a, b: -a),
    ("abs(a)", lambda a, b: abs(a)),
    ("a < b", lambda a, b: a < b),
    ("a <= b", lambda a, b: a <= b),
    ("a > b", lambda a, b: a > b),
    ("a >= b", lambda a, b: a >= b),
    ("a == a", lambda a, b: a == a),
    ("a != b", lambda a, b: a != b),
    ("a + 2", lambda a, b: a + 2),
    ("7 - a", lambda a, b: 7 - a),
    ("3 * a", lambda a, b: 3 * a),
    ("a / 2.5", lambda a, b: a / 2.5),
    ("float32 scalar", lambda a, b: np.float32(1.5) * b),
    ("int scalar", lambda a, b: np.int64(3) + a),
]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,fn", OPERATORS, ids=[o[0] for o in OPERATORS])
def test_operators_match_numpy(ctx, name, fn, dtype, shape):
    a_np, b_np = data(shape, dtype, 1), data(shape, dtype, 2, positive=True)
    a, b = ctx.array(a_np), ctx.array(b_np)
    rtol = 3e-5 if name == "a % b" else None  # a float remainder's own rounding
    check(fn(a, b), a_np, b_np, fn, rtol)


# Each ufunc over a domain where it is defined, with the builtin's error
# of docs/accuracy.md (ULPs of float32, as a relative tolerance) or the
# toolkit's own function's.
UFUNCS = [
    (np.sin, (-3.0, 3.0), 8), (np.cos, (-3.0, 3.0), 8), (np.tan, (-1.4, 1.4), 8),
    (np.arcsin, (-0.99, 0.99), 16), (np.arccos, (-0.99, 0.99), 16),
    (np.arctan, (-4.0, 4.0), 16), (np.sinh, (-5.0, 5.0), 32), (np.cosh, (-5.0, 5.0), 32),
    (np.tanh, (-5.0, 5.0), 32), (np.exp, (-8.0, 8.0), 16), (np.exp2, (-8.0, 8.0), 16),
    (np.log, (0.1, 50.0), 16), (np.log2, (0.1, 50.0), 16), (np.log10, (0.1, 50.0), 16),
    (np.sqrt, (0.0, 50.0), 2), (np.square, (-9.0, 9.0), 1), (np.absolute, (-9.0, 9.0), 0),
    (np.sign, (-2.0, 2.0), 0), (np.floor, (-9.0, 9.0), 0), (np.ceil, (-9.0, 9.0), 0),
    (np.rint, (-9.0, 9.0), 0), (np.negative, (-9.0, 9.0), 0),
]
BINARY_UFUNCS = [
    (np.arctan2, 16), (np.hypot, 4), (np.minimum, 0), (np.maximum, 0), (np.fmin, 0),
    (np.fmax, 0), (np.power, 64), (np.mod, 8), (np.add, 1), (np.subtract, 1), (np.multiply, 1),
    (np.divide, 1), (np.less, 0), (np.equal, 0),
]


@pytest.mark.parametrize("ufunc,domain,ulps", UFUNCS, ids=[u[0].__name__ for u in UFUNCS])
def test_each_ufunc_within_its_ulps(ctx, ufunc, domain, ulps):
    x_np = np.random.default_rng(3).uniform(*domain, (H, W, 4)).astype(np.float32)
    x_np[0, 0] = [0.5, 1.5, -2.5, 0.0]  # ties for rint, a zero for sign
    got = ufunc(ctx.array(x_np)).numpy()
    want = ufunc(x_np.astype(np.float64)).astype(np.float32)
    np.testing.assert_allclose(got, want, rtol=max(ulps, 1) * 2.0 ** -23, atol=2e-7)


@pytest.mark.parametrize("ufunc,ulps", BINARY_UFUNCS, ids=[u[0].__name__ for u in BINARY_UFUNCS])
def test_each_binary_ufunc_within_its_ulps(ctx, ufunc, ulps):
    x_np = data((H, W, 4), "float32", 4)
    y_np = data((H, W, 4), "float32", 5, positive=True)
    got = ufunc(ctx.array(x_np), ctx.array(y_np))
    assert got.dtype == numpy_dtype(ufunc(x_np, y_np))
    want = ufunc(x_np.astype(np.float64), y_np.astype(np.float64)).astype(got.dtype)
    np.testing.assert_allclose(got.numpy(), want, rtol=max(ulps, 1) * 2.0 ** -23, atol=2e-7)


def test_numpy_meaning_at_the_special_values(ctx):
    nan, inf = np.nan, np.inf
    x_np = np.array([0.0, -0.0, nan, inf, -inf, -2.0, 2.5, -3.5], np.float32)
    y_np = np.array([nan, 1.0, 1.0, nan, -2.0, 3.0, -2.0, 0.0], np.float32)
    x, y = ctx.array(x_np), ctx.array(y_np)
    with np.errstate(all="ignore"):
        for fn in (np.sign, np.rint, np.isnan, np.isinf, np.isfinite, np.sqrt, np.log,
                   np.floor, np.absolute, lambda v: np.power(v, 3)):
            np.testing.assert_allclose(np.asarray(fn(x)), fn(x_np).astype(numpy_dtype(fn(x_np))),
                                       rtol=2e-7)
        for fn in (np.fmin, np.fmax, np.minimum, np.maximum, np.mod, np.hypot, np.arctan2,
                   np.power):
            np.testing.assert_allclose(fn(x, y).numpy(), fn(x_np, y_np), rtol=1e-6)
        # Square roots of values never negative, which take GLSL's sqrt as it is.
        for fn in (lambda v, w: np.sqrt(v * v + w * w), lambda v, w: np.sqrt(np.square(v)),
                   lambda v, w: np.sqrt(np.abs(v) * np.exp(w)),
                   lambda v, w: np.sqrt(np.maximum(v * v, w))):
            np.testing.assert_allclose(fn(x, y).numpy(), fn(x_np, y_np), rtol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
def test_astype_rounds_and_clamps_into_uint8(ctx, dtype):
    x_np = np.array([-3.0, 0.4, 0.5, 1.5, 2.5, 254.6, 300.0, 7.0], np.float32).astype(dtype)
    x = ctx.array(x_np)
    got = x.astype(np.uint8).numpy()
    want = np.clip(np.rint(x_np.astype(np.float64)), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(x.astype("float32").numpy(), x_np.astype(np.float32))
    assert x.astype(np.float16).dtype == np.float16


def test_broadcasting_of_scalars_vectors_and_single_channels(ctx):
    a_np = data((H, W, 4), "float32", 6)
    g_np = data((H, W), "float32", 7)
    one_np = data((H, W, 1), "float32", 8)
    a, g, one = ctx.array(a_np), ctx.array(g_np), ctx.array(one_np)
    vector = np.array([1.0, -2.0, 0.5, 3.0])
    np.testing.assert_allclose((a * vector).numpy(), a_np * vector.astype(np.float32))
    np.testing.assert_allclose((vector + a).numpy(), a_np + vector.astype(np.float32))
    np.testing.assert_allclose((a - g).numpy(), a_np - g_np[..., None])
    np.testing.assert_allclose((one * a).numpy(), one_np * a_np)
    np.testing.assert_allclose((a[..., :3] + np.array([1, 2, 3])).numpy(), a_np[..., :3] + [1, 2, 3])


def test_slices_channels_and_stacks(ctx):
    a_np, b_np = data((9, 11, 4), "float32", 9), data((9, 11, 4), "float32", 10)
    a, b = ctx.array(a_np), ctx.array(b_np)
    np.testing.assert_array_equal(a[2:7, 3:10].numpy(), a_np[2:7, 3:10])
    np.testing.assert_array_equal(a[..., 0].numpy(), a_np[..., 0])
    np.testing.assert_array_equal(a[..., :3].numpy(), a_np[..., :3])
    np.testing.assert_array_equal(a[..., 1:3].numpy(), a_np[..., 1:3])
    np.testing.assert_array_equal(a[..., -1].numpy(), a_np[..., -1])
    np.testing.assert_allclose((a * b)[1:4, -3:].numpy(), (a_np * b_np)[1:4, -3:])
    np.testing.assert_allclose(((a + 1)[1:6, 2:9] * b[0:5, 0:7]).numpy(),
                               (a_np + 1)[1:6, 2:9] * b_np[0:5, 0:7], rtol=1e-6)
    rgb = gpgpu.stack([a[..., 2], b[..., 0], a[..., 0] * 2], axis=-1)
    np.testing.assert_array_equal(rgb.numpy(),
                                  np.stack([a_np[..., 2], b_np[..., 0], a_np[..., 0] * 2], -1))
    np.testing.assert_array_equal(np.stack([a[..., 1], b[..., 1]], axis=-1).numpy(),
                                  np.stack([a_np[..., 1], b_np[..., 1]], axis=-1))
    # Iterating would read a[0], a[1] ... and stop at the first refusal: it
    # is refused whole instead, never an empty list.
    with pytest.raises(TypeError, match="not iterable"):
        list(a)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_reductions_whole_and_per_channel(ctx, dtype, shape):
    a_np = data(shape, dtype, 11)
    a = ctx.array(a_np)
    for name in ("sum", "min", "max", "mean"):
        got = getattr(np, name)(a)
        want = getattr(np, name)(a_np)
        assert np.asarray(got).dtype == np.asarray(want).dtype or dtype == "float16"
        np.testing.assert_allclose(float(got), float(want), rtol=2e-3 if dtype == "float16" else 1e-5)
        if len(shape) == 3:
            per = getattr(a, name)(axis=(0, 1))
            np.testing.assert_allclose(per, getattr(a_np.astype(np.float64), name)(axis=(0, 1)),
                                       rtol=2e-3 if dtype == "float16" else 1e-5)
            over = getattr(a, name)(axis=-1).numpy()
            np.testing.assert_allclose(over, getattr(a_np.astype(np.float64), name)(axis=-1),
                                       rtol=2e-3 if dtype == "float16" else 1e-5)
    np.testing.assert_allclose(np.sum(a.astype(np.float32) * 2 + 1),
                               np.sum(a_np.astype(np.float64) * 2 + 1), rtol=2e-5)


def test_a_reduction_fuses_the_expression_into_its_map(ctx):
    a_np, b_np = data((64, 64, 4), "float32", 12), data((64, 64, 4), "float32", 13)
    a, b = ctx.array(a_np), ctx.array(b_np)
    before = ctx.draws
    ctx.sum(a)
    plain = ctx.draws - before
    before = ctx.draws
    total = (a * b + np.sin(a)).sum()
    assert ctx.draws - before == plain + 1  # the map's one pass, then the reducer's
    np.testing.assert_allclose(total, np.sum(a_np * b_np + np.sin(a_np), dtype=np.float64),
                               rtol=1e-4)


def test_in_place_operators_write_the_array_and_keep_what_was_pending(ctx):
    a_np, b_np = data((H, W, 4), "float32", 14), data((H, W, 4), "float32", 15)
    a, b = ctx.array(a_np), ctx.array(b_np)
    before = a * 1
    same = a
    a += b
    a *= 2
    assert same is a and a.dtype == np.float32 and a.shape == (H, W, 4)
    np.testing.assert_allclose(a.numpy(), (a_np + b_np) * 2)
    np.testing.assert_array_equal(before.numpy(), a_np)
    c = ctx.zeros((H, W, 4))
    np.add(a, b, out=c)
    np.testing.assert_allclose(c.numpy(), (a_np + b_np) * 2 + b_np)
    np.add(c, c, out=c)  # the output is also the input
    np.testing.assert_allclose(c.numpy(), ((a_np + b_np) * 2 + b_np) * 2)
    u = ctx.array(np.full(8, 200, np.uint8))
    u += 100  # uint8 wraps as NumPy's does
    np.testing.assert_array_equal(u.numpy(), np.full(8, 200, np.uint8) + np.uint8(100))


def test_kernels_and_expressions_mix(ctx):
    a_np = data((H, W, 4), "float32", 16)
    a = ctx.array(a_np)
    double = ctx.kernel("gl_FragColor = 2.0 * texture2D(x, location);", inputs="x")
    got = double(x=a * a + 1) - a
    np.testing.assert_allclose(got.numpy(), 2 * (a_np * a_np + 1) - a_np, rtol=1e-6)


def test_ten_operations_are_one_pass_and_a_loop_one_program(ctx):
    a_np, b_np = data((H, W, 4), "float32", 17), data((H, W, 4), "float32", 18, positive=True)
    a, b = ctx.array(a_np), ctx.array(b_np)
    before = ctx.draws
    e = np.sqrt(abs(a * b + 1) / (b + 2)) - np.minimum(a, 0.5) * 3 + np.exp(-b)
    assert ctx.draws == before  # nothing computed yet
    got = e.numpy()
    assert ctx.draws - before == 1
    want = (np.sqrt(abs(a_np * b_np + 1) / (b_np + 2)) - np.minimum(a_np, 0.5) * 3 +
            np.exp(-b_np))
    np.testing.assert_allclose(got, want, rtol=1e-5)

    u, v = ctx.array(np.zeros((H, W, 4), np.float32)), ctx.array(np.ones((H, W, 4), np.float32))
    programs = ctx.gl_objects()["programs"]
    draws = ctx.draws
    host = np.zeros((H, W, 4), np.float32)
    for step in range(1000):
        u = u + 0.1 * (v - u)
        host = host + np.float32(0.1) * (np.float32(1) - host)
    np.testing.assert_allclose(u.numpy(), host, rtol=1e-6)
    assert ctx.gl_objects()["programs"] - programs <= 1
    assert ctx.draws - draws == 1000


def test_refusals_say_why_and_build_nothing(ctx):
    a = ctx.array(data((H, W, 3), "float32", 19))
    other = ctx.array(data((H + 1, W), "float32", 20))
    flat = ctx.array(data((37,), "float32", 21))
    programs = ctx.gl_objects()["programs"]
    with pytest.raises(gpgpu.MisuseError, match=r"shapes \(5, 7, 3\) and \(6, 7\) do not broadcast"):
        a + other
    with pytest.raises(gpgpu.MisuseError, match="do not broadcast"):
        flat * np.array([1.0, 2.0])
    with pytest.raises(gpgpu.MisuseError, match="unit steps"):
        a[0:4:2, 0:3]
    with pytest.raises(gpgpu.MisuseError, match="channels 3 to 3"):
        a[..., 3]
    with pytest.raises(gpgpu.MisuseError, match="reduces over every axis"):
        a.sum(axis=0)
    with pytest.raises(TypeError, match="cbrt"):
        np.cbrt(a)
    with pytest.raises(TypeError):
        a + np.ones((H, W, 3))
    with pytest.raises(TypeError):
        a + "one"
    with pytest.raises(TypeError):
        a.astype(np.int32)
    assert ctx.gl_objects()["programs"] == programs


# Random trees of the operations, against NumPy in float64.
LEAVES = 3
UNARY = [np.negative, np.absolute, np.sin, np.cos, np.square, np.floor,
         lambda x: np.sqrt(np.absolute(x)), lambda x: np.clip(x, -1.0, 1.0), np.tanh]
BINARY = [np.add, np.subtract, np.multiply, np.minimum, np.maximum, np.fmax,
          lambda x, y: np.where(x > y, x, y * 0.5), lambda x, y: x / (np.absolute(y) + 1.0)]


def random_tree(rng, depth):
    """A function of the leaves, built the same for NumPy and gpgpu."""
    roll = rng.random()
    if depth == 0 or roll < 0.2:
        if rng.random() < 0.25:
            value = float(np.float32(rng.uniform(-2, 2)))
            return lambda leaves: value
        index = int(rng.integers(LEAVES))
        return lambda leaves: leaves[index]
    if roll < 0.5:
        fn, x = UNARY[rng.integers(len(UNARY))], random_tree(rng, depth - 1)
        return lambda leaves: fn(x(leaves))
    fn = BINARY[rng.integers(len(BINARY))]
    x, y = random_tree(rng, depth - 1), random_tree(rng, depth - 1)
    return lambda leaves: fn(x(leaves), y(leaves))


def test_random_expression_trees_match_numpy(ctx):
    rng = np.random.default_rng(2024)
    host = [rng.uniform(-3, 3, (4, 6, 4)).astype(np.float32) for _ in range(LEAVES)]
    leaves = [ctx.array(h) for h in host]
    wide = [h.astype(np.float64) for h in host]
    checked = 0
    while checked < 300:
        tree = random_tree(rng, 4)
        got = tree(leaves)
        if not isinstance(got, gpgpu.Array):
            continue  # constants alone
        want = np.broadcast_to(tree(wide), host[0].shape)
        np.testing.assert_allclose(got.numpy(), want, rtol=1e-4, atol=1e-4)
        checked += 1


def pass_inputs(a):
    """How many distinct arrays one pass of an expression samples."""
    return gpgpu._core.expr_pass_inputs(a._core)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_more_arrays_than_a_pass_samples_are_split(ctx, dtype, shape):
    first = ctx.array(data(shape, dtype, 30))
    limit = pass_inputs(first)
    for count in (limit, limit + 1, 2 * limit + 3):
        host = [data(shape, dtype, 31 + i) for i in range(count)]
        arrays = [ctx.array(h) for h in host]
        e, want = arrays[0], host[0]
        for a, h in zip(arrays[1:], host[1:]):
            e, want = e + a, want + h  # NumPy's uint8 wraps, as the expression's does
        before = ctx.draws
        got = e.numpy()
        # Each cut turns L of the arrays into one, the part's result.
        extra = -(-(count - limit) // (limit - 1)) if count > limit else 0
        assert ctx.draws - before == 1 + extra
        assert got.dtype == np.dtype(dtype)
        if dtype == "uint8":
            np.testing.assert_array_equal(got, want)
            assert int(e.sum()) == int(want.sum(dtype=np.uint64))
            continue
        # float32 at the cuts and within a pass (float16 too, rounded only at
        # the end), in an order the shader compiler may change.
        exact = np.sum([h.astype(np.float64) for h in host], axis=0)
        size = np.sum([np.abs(h.astype(np.float64)) for h in host], axis=0)
        bound = count * 6e-8 * size + (np.abs(exact) * 1e-3 if dtype == "float16" else 0)
        assert np.all(np.abs(got.astype(np.float64) - exact) <= bound)
        np.testing.assert_allclose(float(e.sum()), exact.sum(), rtol=1e-6, atol=float(bound.sum()))


def test_a_split_tree_of_slices_channels_and_reductions_matches_numpy(ctx):
    first = ctx.array(data((H + 2, W + 2, 4), "float32", 40))
    limit = pass_inputs(first)
    host = [data((H + 2, W + 2, 4), "float32", 41 + i) for i in range(limit + 5)]
    host_b = [data((H, W), "float32", 200 + i) for i in range(limit)]
    arrays, arrays_b = [ctx.array(h) for h in host], [ctx.array(h) for h in host_b]

    def build(xs, ys, where=np.where, hypot=np.hypot):
        # Shifted windows of the first arrays and a channel of each, the
        # others whole; some read again in another branch.
        left = xs[0][1:H + 1, 2:W + 2][..., 1]
        for x in xs[1:]:
            left = left * 0.5 + x[:H, 1:W + 1][..., 2]
        right = ys[0]
        for y in ys[1:]:
            right = right - y * 0.25
        return where(left > 0.3, hypot(xs[3][2:, 2:][..., 0], ys[5]), right)

    want = build([h.astype(np.float64) for h in host], [h.astype(np.float64) for h in host_b])
    before = ctx.draws
    e = build(arrays, arrays_b)
    assert ctx.draws == before  # one expression, not computed yet
    got = e.numpy()
    # At least the passes that cutting every L arrays into one takes.
    least = -(-(len(host) + len(host_b) - limit) // (limit - 1))
    assert least + 1 <= ctx.draws - before <= least + 2
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5)
    np.testing.assert_allclose(float(build(arrays, arrays_b).sum()), want.sum(), rtol=2e-5)
    np.testing.assert_allclose(float(np.max(build(arrays, arrays_b))), want.max(), rtol=2e-5)
    stacked = gpgpu.stack([build(arrays, arrays_b), build(arrays, arrays_b) * 2], axis=-1)
    np.testing.assert_allclose(stacked.mean(axis=(0, 1)), [want.mean(), 2 * want.mean()],
                               rtol=2e-5)
