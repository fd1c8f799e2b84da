"""Histograms and scatter-adds, drawn as points added into float32 arrays,
against np.histogram and np.add.at exactly."""

import numpy as np
import pytest

import gpgpu


def edge_heavy(shape, dtype, lo, hi, bins, seed):
    """Values of `shape` of which many sit on bin edges, some outside the
    range, some NaN (for float dtypes)."""
    rng = np.random.default_rng(seed)
    if dtype == "uint8":
        return rng.integers(0, 256, shape).astype(np.uint8)
    values = rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), shape)
    edges = np.linspace(lo, hi, bins + 1)
    pick = rng.random(shape)
    values = np.where(pick < 0.3, rng.choice(edges, shape), values)
    values = np.where((pick > 0.3) & (pick < 0.32), np.nan, values)
    return values.astype(dtype)


def numpy_histograms(data, bins, range_):
    """np.histogram of each channel, as gpgpu.histogram lays them out."""
    if data.ndim == 3 and data.shape[2] > 1:
        pairs = [np.histogram(data[..., c], bins, range_) for c in range(data.shape[2])]
        return np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])
    return np.histogram(data, bins, range_)


@pytest.mark.parametrize("shape, dtype, bins, range_", [
    ((97, 61), "float32", 16, (-1.0, 1.0)),
    ((40, 50, 3), "float32", 7, (0.1, 0.8)),
    ((5001,), "float32", 100, (-3.3, 7.1)),
    ((33, 45, 4), "float16", 10, (-2.0, 2.0)),
    ((64, 64, 2), "uint8", 256, (0, 255)),
    ((64, 64), "uint8", 10, (2.5, 250.3)),
    ((70, 30, 3), "float32", 12, None),
    ((1000,), "uint8", 9, None),
    # Past the bins that fragment passes gather: points added.
    ((61, 67), "float32", 5001, (-1.0, 1.0)),
    ((20, 30, 2), "uint8", 4097, (0, 255)),
])
def test_histograms_are_numpys(ctx, shape, dtype, bins, range_):
    lo, hi = range_ if range_ else (-1.0, 1.0)
    data = edge_heavy(shape, dtype, lo, hi, bins, seed=bins)
    if range_ is None:
        data = np.nan_to_num(data, nan=0.0)  # NumPy refuses NaN without a range
    hist, edges = gpgpu.histogram(ctx.array(data), bins=bins, range=range_)
    want_hist, want_edges = numpy_histograms(data, bins, range_)
    assert hist.dtype == np.int64 and edges.dtype == want_edges.dtype
    np.testing.assert_array_equal(hist, want_hist)
    np.testing.assert_array_equal(edges, want_edges)


def test_counts_are_exact_past_a_million_in_one_bin(ctx):
    data = np.full((2048, 1024), 0.5, np.float32)
    data[0, :10] = 2.0
    hist, _ = gpgpu.histogram(ctx.array(data), bins=4, range=(0, 2))
    assert hist.tolist() == [0, 2048 * 1024 - 10, 0, 10]


@pytest.mark.heavy
def test_gathered_counts_are_exact_past_two_to_the_24_in_one_bin(ctx):
    data = np.zeros((4100, 4096), np.uint8)
    data[-1, -3:] = 200
    hist, _ = gpgpu.histogram(ctx.array(data), bins=4, range=(0, 255))
    assert hist.tolist() == [4100 * 4096 - 3, 0, 0, 3]


def test_histogram_refusals(ctx):
    a = ctx.array(np.zeros((4, 4), np.float32))
    for kwargs, kind, text in [
            ({"bins": 4, "range": (1.0, 0.0)}, gpgpu.MisuseError, "must not end below its start"),
            ({"bins": 4, "range": (0.0, np.inf)}, gpgpu.MisuseError, "must be finite"),
            ({"bins": 0}, ValueError, "bins must be at least 1"),
            ({"bins": 10 ** 6}, gpgpu.MisuseError, "bins here, not 1000000"),
            ({"bins": 2.5}, TypeError, "bins must be an int")]:
        with pytest.raises(kind, match=text):
            gpgpu.histogram(a, **kwargs)
    with pytest.raises(gpgpu.MisuseError, match="holds NaN or infinity; give a range"):
        gpgpu.histogram(ctx.array(np.float32([[1, np.nan]])))


@pytest.mark.parametrize("out_shape, index_shape, channels", [
    ((8, 9), (20, 30), 0), ((13, 7, 3), (50, 40), 3), ((5, 6, 4), (7, 3), 4)])
def test_scatter_add_is_numpys_add_at(ctx, out_shape, index_shape, channels):
    rng = np.random.default_rng(len(out_shape) + channels)
    texels = out_shape[0] * out_shape[1]
    index = rng.integers(0, texels, index_shape).astype(np.float32)
    # Indices that add nothing: negative, past the end, NaN, not whole.
    index.flat[:4] = [-1, texels, np.nan, 2.5]
    value_shape = index_shape + ((channels,) if channels else ())
    values = rng.integers(-4, 5, value_shape).astype(np.float32)
    start = rng.integers(0, 3, out_shape).astype(np.float32)
    out = ctx.array(start)
    gpgpu.scatter_add(out, ctx.array(index), ctx.array(values))
    want = start.reshape(texels, -1).copy()
    np.add.at(want, index.ravel()[4:].astype(np.int64), values.reshape(index.size, -1)[4:])
    np.testing.assert_array_equal(out.numpy(), want.reshape(out_shape))


def test_scatter_add_refusals(ctx):
    out = ctx.zeros((4, 4, 2))
    index = ctx.array(np.zeros((3, 3), np.float32))
    for args, text in [
            ((ctx.zeros((4, 4), dtype="float16"), index, ctx.zeros((3, 3))), "adds into a float32"),
            ((out, ctx.zeros((3, 3, 2)), ctx.zeros((3, 3, 2))), "index is a float32 array of one"),
            ((out, index, ctx.zeros((3, 3, 3))), "the output's 2 channels"),
            ((out, index, ctx.zeros((3, 4, 2))), "of the index's grid")]:
        with pytest.raises(gpgpu.MisuseError, match=text):
            gpgpu.scatter_add(*args)
