"""gpgpu.ndimage against scipy.ndimage on real photos and random arrays:
every operation, every mode (the filters' and the interpolation's), float32
/ float16 / uint8, one and three channels, in one table. Order 0 resampling
is exact as the rank filters are; order 1 is held as a sum whose weights
come from float32 coordinates (off by up to an ULP of the longest side). A three-channel reference is SciPy's on each
channel. min, max, median, dilation and erosion are exact; float32 sums are
within 16 float32 ULP of the largest magnitude the sum can reach (the
input's largest times the weights' absolute sum); float16 within one
float16 ULP of the float64 result; uint8 within 1 of the float64 result
rounded (SciPy's own uint8 result truncates after each pass)."""

import itertools

import numpy as np
import pytest
import scipy.ndimage as snd
import skimage.data

import gpgpu
from gpgpu import ndimage as nd

MODES = ["reflect", "mirror", "nearest", "wrap", "constant"]
DTYPES = [np.float32, np.float16, np.uint8]
FOOT = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 1]], bool)
WEIGHTS = np.random.default_rng(5).uniform(-1, 1, (4, 3))
SLOPE = [0.5, -1.0, 2.0, 0.25]

# name: (ours(input, mode, cval, output), scipy's on one channel (a 2-D
# float64 array), exact, absolute sum of the weights, output dtype: None for
# the input's, else float32 (a derivative, negative where uint8 cannot be)).
OPS = {
    "correlate": (lambda a, m, c, o: nd.correlate(a, WEIGHTS, o, m, c, origin=(1, 0)),
                  lambda x, m, c: snd.correlate(x, WEIGHTS, mode=m, cval=c, origin=(1, 0)),
                  False, np.abs(WEIGHTS).sum(), np.float32),
    "convolve": (lambda a, m, c, o: nd.convolve(a, WEIGHTS, o, m, c),
                 lambda x, m, c: snd.convolve(x, WEIGHTS, mode=m, cval=c),
                 False, np.abs(WEIGHTS).sum(), np.float32),
    "correlate1d": (lambda a, m, c, o: nd.correlate1d(a, SLOPE, 0, o, m, c, origin=-1),
                    lambda x, m, c: snd.correlate1d(x, SLOPE, 0, mode=m, cval=c, origin=-1),
                    False, 3.75, np.float32),
    "convolve1d": (lambda a, m, c, o: nd.convolve1d(a, SLOPE, 1, o, m, c),
                   lambda x, m, c: snd.convolve1d(x, SLOPE, 1, mode=m, cval=c),
                   False, 3.75, np.float32),
    "uniform_filter": (lambda a, m, c, o: nd.uniform_filter(a, (3, 4), o, m, c),
                       lambda x, m, c: snd.uniform_filter(x, (3, 4), mode=m, cval=c),
                       False, 1.0, None),
    "gaussian_filter": (lambda a, m, c, o: nd.gaussian_filter(a, 1.5, 0, o, m, c),
                        lambda x, m, c: snd.gaussian_filter(x, 1.5, 0, mode=m, cval=c),
                        False, 1.0, None),
    "gaussian_filter order 1": (
        lambda a, m, c, o: nd.gaussian_filter(a, (1.0, 2.0), (0, 1), o, m, c, truncate=3.0),
        lambda x, m, c: snd.gaussian_filter(x, (1.0, 2.0), (0, 1), mode=m, cval=c, truncate=3.0),
        False, 1.0, np.float32),
    "sobel": (lambda a, m, c, o: nd.sobel(a, 0, o, m, c),
              lambda x, m, c: snd.sobel(x, 0, mode=m, cval=c), False, 8.0, np.float32),
    "prewitt": (lambda a, m, c, o: nd.prewitt(a, 1, o, m, c),
                lambda x, m, c: snd.prewitt(x, 1, mode=m, cval=c), False, 6.0, np.float32),
    "laplace": (lambda a, m, c, o: nd.laplace(a, o, m, c),
                lambda x, m, c: snd.laplace(x, mode=m, cval=c), False, 8.0, np.float32),
    "gaussian_laplace": (lambda a, m, c, o: nd.gaussian_laplace(a, 1.0, o, m, c),
                         lambda x, m, c: snd.gaussian_laplace(x, 1.0, mode=m, cval=c),
                         False, 2.0, np.float32),
    "median_filter 3": (lambda a, m, c, o: nd.median_filter(a, 3, None, o, m, c),
                        lambda x, m, c: snd.median_filter(x, 3, mode=m, cval=c), True, 1, None),
    "median_filter 5": (lambda a, m, c, o: nd.median_filter(a, 5, None, o, m, c),
                        lambda x, m, c: snd.median_filter(x, 5, mode=m, cval=c), True, 1, None),
    "median_filter footprint": (
        lambda a, m, c, o: nd.median_filter(a, footprint=FOOT, output=o, mode=m, cval=c),
        lambda x, m, c: snd.median_filter(x, footprint=FOOT, mode=m, cval=c), True, 1, None),
    "minimum_filter": (lambda a, m, c, o: nd.minimum_filter(a, (2, 3), None, o, m, c, (0, 1)),
                       lambda x, m, c: snd.minimum_filter(x, (2, 3), mode=m, cval=c,
                                                          origin=(0, 1)), True, 1, None),
    "maximum_filter": (lambda a, m, c, o: nd.maximum_filter(a, footprint=FOOT, output=o, mode=m,
                                                            cval=c),
                       lambda x, m, c: snd.maximum_filter(x, footprint=FOOT, mode=m, cval=c),
                       True, 1, None),
    "grey_dilation": (lambda a, m, c, o: nd.grey_dilation(a, footprint=FOOT, output=o, mode=m,
                                                          cval=c),
                      lambda x, m, c: snd.grey_dilation(x, footprint=FOOT, mode=m, cval=c),
                      True, 1, None),
    "grey_erosion": (lambda a, m, c, o: nd.grey_erosion(a, (4, 2), output=o, mode=m, cval=c),
                     lambda x, m, c: snd.grey_erosion(x, (4, 2), mode=m, cval=c), True, 1, None),
}

# Resampling, in SciPy's interpolation modes: name: (ours(input, mode, cval,
# output dtype), scipy's on one channel, exact).
INTERPOLATION_MODES = ["constant", "grid-constant", "reflect", "mirror", "nearest", "wrap",
                       "grid-wrap"]
AT = np.stack(np.meshgrid(np.linspace(-6, 40, 23), np.linspace(-5, 50, 19), indexing="ij"))
AT = (AT + np.random.default_rng(9).uniform(-0.3, 0.3, AT.shape)).astype(np.float32)
RESAMPLING = {
    "zoom order %d" % order: (
        lambda a, m, c, o, order=order: nd.zoom(a, (1.7, 0.6), o, order, m, c),
        lambda x, m, c, order=order: snd.zoom(x, (1.7, 0.6), order=order, mode=m, cval=c),
        order == 0) for order in (0, 1)}
RESAMPLING.update({
    "shift order %d" % order: (
        lambda a, m, c, o, order=order: nd.shift(a, (2.3, -31.6), o, order, m, c),
        lambda x, m, c, order=order: snd.shift(x, (2.3, -31.6), order=order, mode=m, cval=c),
        order == 0) for order in (0, 1)})
RESAMPLING.update({
    "map_coordinates order %d" % order: (
        lambda a, m, c, o, order=order: nd.map_coordinates(a, AT, o, order, m, c),
        lambda x, m, c, order=order: snd.map_coordinates(x, AT.astype(np.float64), order=order,
                                                         mode=m, cval=c),
        order == 0) for order in (0, 1)})


def photo(channels):
    """A 40 x 48 crop of scikit-image's camera (grey) or astronaut (RGB)."""
    return skimage.data.camera()[200:240, 220:268] if channels == 1 else \
        skimage.data.astronaut()[120:160, 200:248]


def data(source, dtype, channels):
    shape = (37, 29) if channels == 1 else (37, 29, 3)
    rng = np.random.default_rng(7)
    if source == "photo":
        bytes_ = photo(channels)
        return bytes_ if dtype == np.uint8 else (bytes_ / 255.0).astype(dtype)
    if dtype == np.uint8:
        return rng.integers(0, 256, shape, dtype=np.uint8)
    return rng.uniform(-2, 2, shape).astype(dtype)


def reference(op, x, mode, cval):
    x = x.astype(np.float64)
    if x.ndim == 2:
        return op(x, mode, cval)
    return np.stack([op(x[..., c], mode, cval) for c in range(x.shape[2])], axis=-1)


def sum_room(x, cval, l1):
    """16 float32 ULP of the largest magnitude a sum can reach."""
    return 16 * np.finfo(np.float32).eps * max(np.abs(x.astype(np.float64)).max(), abs(cval)) * l1


CASES = [(name, mode, dtype, channels, source)
         for names, modes in ((OPS, MODES), (RESAMPLING, INTERPOLATION_MODES))
         for name, mode, dtype, channels, source in itertools.product(
             names, modes, DTYPES, (1, 3), ("random", "photo"))]


@pytest.mark.parametrize("name, mode, dtype, channels, source", [
    pytest.param(*case, marks=[pytest.mark.heavy] if case[4] == "photo" and case[1] != "reflect"
                 else []) for case in CASES], ids=str)
def test_each_operation_against_scipy(ctx, name, mode, dtype, channels, source):
    x = data(source, dtype, channels)
    # A cval of 0 reads past the edge through the texture's zero border; any
    # other through the kernel's own index arithmetic.
    cval = 0.0 if source == "photo" else 7.0 if dtype == np.uint8 else 0.375
    if name in OPS:
        ours, theirs, exact, l1, out_dtype = OPS[name]
        out_dtype = out_dtype if (dtype == np.uint8 and out_dtype) else dtype
        out = ctx.empty(x.shape, dtype=np.dtype(out_dtype).name)
        assert ours(ctx.array(x), mode, cval, out) is out
    else:
        # A coordinate computed in float32 is off by up to an ULP of the
        # longest side, which a weight takes on times the step between texels.
        ours, theirs, exact = RESAMPLING[name]
        l1, out_dtype = 1.0 + 2 * max(x.shape[:2]), dtype
        out = ours(ctx.array(x), mode, cval, out_dtype)
    got = out.numpy()
    want = reference(theirs, x, mode, cval)
    assert got.shape == want.shape and got.dtype == out_dtype
    if exact:
        np.testing.assert_array_equal(got, want.astype(out_dtype))
    elif out_dtype == np.uint8:
        assert np.abs(got.astype(np.int32) - np.clip(np.round(want), 0, 255)).max() <= 1
    elif out_dtype == np.float16:
        # One float16 ULP, or the float32 sum's error where that is more (near 0).
        expected = want.astype(np.float16)
        room = np.maximum(np.spacing(np.abs(expected)).astype(np.float64), sum_room(x, cval, l1))
        assert (np.abs(got.astype(np.float64) - expected) <= room).all()
    else:
        np.testing.assert_allclose(got, want, rtol=0, atol=sum_room(x, cval, l1))


def test_a_new_output_takes_the_input_dtype_or_the_one_given(ctx):
    a = ctx.array(data("photo", np.uint8, 3), edge="wrap")
    same = nd.gaussian_filter(a, 2.0)
    assert (same.shape, same.dtype, same.context) == (a.shape, np.uint8, ctx)
    wide = nd.sobel(a, 1, output=np.float32)
    assert wide.dtype == np.float32
    want = reference(lambda x, m, c: snd.sobel(x, 1), a.numpy(), "reflect", 0.0)
    np.testing.assert_allclose(wide.numpy(), want, atol=1e-3)
    assert a.edge == "wrap"  # read with the mode's edge, and given its own back


def test_weights_of_fifteen_by_fifteen(ctx):
    x = data("random", np.float32, 1)
    w = np.random.default_rng(2).uniform(0, 1, (15, 15))
    got = nd.correlate(ctx.array(x), w, mode="mirror").numpy()
    want = snd.correlate(x.astype(np.float64), w, mode="mirror")
    np.testing.assert_allclose(got, want, atol=16 * np.finfo(np.float32).eps * 2 * w.sum())


# A one-channel array's row weights up to 61 read four columns a texel; 65
# read one. Both sides of that, in a mode read through the texture's edge
# and in one folded in the kernel.
@pytest.mark.parametrize("sigma, mode", itertools.product((7.5, 7.9), ("wrap", "mirror")))
def test_wide_gaussians_of_one_channel(ctx, sigma, mode):
    x = np.random.default_rng(3).uniform(-2, 2, (50, 83)).astype(np.float32)
    got = nd.gaussian_filter(ctx.array(x), (1.5, sigma), mode=mode).numpy()
    want = snd.gaussian_filter(x.astype(np.float64), (1.5, sigma), mode=mode)
    np.testing.assert_allclose(got, want, rtol=0, atol=sum_room(x, 0.0, 1.0))


@pytest.mark.parametrize("call, error, words", [
    (lambda a, b: nd.uniform_filter(a.numpy()), TypeError, "gpgpu.ndimage filters a gpgpu.Array"),
    (lambda a, b: nd.uniform_filter(a, mode=["reflect", "wrap"]), TypeError, "one mode"),
    (lambda a, b: nd.uniform_filter(a, mode="edge"), gpgpu.MisuseError,
     "'edge' is not a mode of ndimage's filters: give reflect, "),
    (lambda a, b: nd.uniform_filter(a, output=b), gpgpu.MisuseError, "has shape (5, 7)"),
    (lambda a, b: nd.uniform_filter(a, output=a), gpgpu.MisuseError, "another array"),
    (lambda a, b: nd.sobel(a), gpgpu.MisuseError, "channel axis"),
    (lambda a, b: nd.gaussian_filter(a, 1.0, order=-1), gpgpu.MisuseError, "non-negative"),
    (lambda a, b: nd.gaussian_filter(a, -1.0), gpgpu.MisuseError, "sigma must be"),
    (lambda a, b: nd.gaussian_filter(a, 40.0), gpgpu.MisuseError, "at most 255"),
    (lambda a, b: nd.uniform_filter(a, (3, 3, 3)), gpgpu.MisuseError, "channel axis must be 1"),
    (lambda a, b: nd.median_filter(a, 9), gpgpu.MisuseError, "at most 49"),
    (lambda a, b: nd.median_filter(a), gpgpu.MisuseError, "no footprint or filter size"),
    (lambda a, b: nd.minimum_filter(a, footprint=np.zeros((3, 3, 1))), gpgpu.MisuseError,
     "all-zero footprint"),
    (lambda a, b: nd.correlate(a, np.ones((3, 3, 3))), gpgpu.MisuseError,
     "or (rows, columns, 1) for an (H, W, C) input"),
    (lambda a, b: nd.correlate1d(a, [1, 2, 1], 0, origin=2), gpgpu.MisuseError, "origin 2"),
    (lambda a, b: nd.grey_erosion(a, structure=np.ones((3, 3, 1))), gpgpu.MisuseError,
     "flat structuring elements only"),
    (lambda a, b: nd.zoom(a, 2.0), gpgpu.MisuseError, "order 0 or 1 only, not 3"),
    (lambda a, b: nd.shift(a, 1.5, order=1, mode="edge"), gpgpu.MisuseError,
     "'edge' is not a mode of ndimage's resampling: give constant, "),
    (lambda a, b: nd.zoom(a, 2.0, order=1, grid_mode=True), gpgpu.MisuseError, "grid_mode"),
    (lambda a, b: nd.zoom(a, 0.01, order=1), gpgpu.MisuseError, "gives no array"),
    (lambda a, b: nd.map_coordinates(a, np.zeros((3, 4, 4)), order=1), gpgpu.MisuseError,
     "(2, H', W')"),
    (lambda a, b: nd.map_coordinates(a, b, order=1), gpgpu.MisuseError, "(H, W, 2) float32"),
], ids=str)
def test_mistakes_are_refused_with_a_sentence(ctx, call, error, words):
    a = ctx.array(np.zeros((6, 5, 3), np.float32))
    b = ctx.empty((5, 7))
    with pytest.raises(error) as raised:
        call(a, b)
    assert words in str(raised.value)
