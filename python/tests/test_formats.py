"""Arrays as users hold them: (N,), (H, W) and (H, W, C) of float32,
float16 and uint8, kept as they are, against NumPy on real Mesa."""

import io
import itertools
import re
import warnings

import numpy as np
import pytest

import gpgpu

SHAPES = [(1, 1), (37, 53), (1, 1, 1), (37, 53, 2), (53, 37, 3), (1, 1, 4), (37, 53, 4),
          (1001,), (1,)]
DTYPES = [np.float32, np.float16, np.uint8]
COPY = "gl_FragColor = texture2D(x, location);"


def values(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, shape, dtype=np.uint8)
    return rng.uniform(-3, 3, shape).astype(dtype)


@pytest.fixture(scope="module")
def copy(ctx):
    return ctx.kernel(COPY, inputs=("x",))


@pytest.mark.parametrize("shape, dtype", list(itertools.product(SHAPES, DTYPES)), ids=str)
def test_every_shape_and_dtype_comes_back_as_it_went(ctx, copy, shape, dtype):
    data = values(shape, dtype)
    a = ctx.array(data)
    assert (a.shape, a.dtype, a.ndim, a.size, a.nbytes, len(a)) == (
        data.shape, data.dtype, data.ndim, data.size, data.nbytes, len(data))
    np.testing.assert_array_equal(a.numpy(), data)
    got = np.asarray(a)
    assert got.dtype == data.dtype and got.shape == data.shape
    np.testing.assert_array_equal(got, data)
    # Through a kernel: a new output takes the input's shape and dtype.
    b = copy(x=a)
    assert (b.shape, b.dtype) == (data.shape, data.dtype)
    np.testing.assert_array_equal(b.numpy(), data)


def test_float16_is_numpys_float16_and_float64_becomes_float32(ctx):
    wide = np.random.default_rng(1).normal(0, 1000, (37, 53)).astype(np.float64)
    half = ctx.array(wide.astype(np.float16)).numpy()
    assert half.dtype == np.float16
    assert half.view(np.uint16).tolist() == wide.astype(np.float16).view(np.uint16).tolist()
    single = ctx.array(wide)
    assert single.dtype == np.float32
    np.testing.assert_array_equal(single.numpy(), wide.astype(np.float32))
    assert np.asarray(single, dtype=np.float64).dtype == np.float64
    # float64 that is not aligned to 8 bytes, as a pickled block can arrive
    # (a Dask worker's): each value is copied out, never loaded in place.
    raw = np.zeros(8 * wide.size + 1, np.uint8)
    raw[1:] = wide.view(np.uint8).ravel()
    unaligned = np.frombuffer(raw.data, np.float64, wide.size, 1).reshape(wide.shape)
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(ctx.array(unaligned).numpy(), wide.astype(np.float32))


def test_one_and_three_channel_kernels_match_numpy(ctx):
    rng = np.random.default_rng(5)
    grey = rng.uniform(0, 1, (37, 53)).astype(np.float32)
    rgb = rng.uniform(0, 1, (37, 53, 3)).astype(np.float32)
    # A grey picture read as (r, 0, 0, 1): the alpha GL gives counts too.
    k = ctx.kernel("vec4 g = texture2D(g, location);"
                   "gl_FragColor = vec4(g.r * 2.0 + g.a, g.g, g.b, 0.0);", inputs=("g",))
    out = k(g=ctx.array(grey))
    assert out.shape == (37, 53)
    np.testing.assert_array_equal(out.numpy(), grey * 2 + 1)
    # Luminance of an RGB photo into a new one-channel array of shape=.
    lum = ctx.kernel("gl_FragColor = vec4(dot(texture2D(p, location).rgb,"
                     " vec3(0.25, 0.5, 0.25)));", inputs=("p",), resample=())
    got = lum(out=ctx.empty((37, 53)), p=ctx.array(rgb)).numpy()
    np.testing.assert_allclose(got, rgb @ np.float32([0.25, 0.5, 0.25]), rtol=1e-6)
    # An RGB output keeps three channels of what the body writes.
    swap = ctx.kernel("gl_FragColor = texture2D(p, location).bgra;", inputs=("p",))
    np.testing.assert_array_equal(swap(p=ctx.array(rgb)).numpy(), rgb[..., ::-1])


def float16_cases():
    """Every float16 as float32 (NaNs and infinities too), each midpoint
    between neighbouring finite ones and the floats just above and below it,
    the overflow boundary (65520, halfway from 65504 to 2^16) and beyond,
    float32 denormals, all of them with both signs."""
    halves = np.arange(1 << 16, dtype=np.uint16).view(np.float16).astype(np.float32)
    ladder = np.unique(np.abs(halves[np.isfinite(halves)]).astype(np.float64))
    midpoints = ((ladder[:-1] + ladder[1:]) / 2).astype(np.float32)  # exact in float32
    inf = np.float32(np.inf)
    edges = np.float32([65520, 65536, 1e5, 3.4e38, inf, 2 ** -25, 2 ** -26, 1e-40, 1e-45])
    near = np.concatenate([midpoints, edges])
    positive = np.concatenate([near, np.nextafter(near, inf), np.nextafter(near, np.float32(0))])
    return np.concatenate([halves, positive, -positive])


def test_float16_outputs_round_as_numpys_astype_bit_for_bit(ctx):
    # Rounded to nearest even and past 65504 to infinity, NaN kept, zeros of
    # either sign; a float32 output of the same pass keeps what was written,
    # and so does the float16 output after a `return;` in the body.
    v = float16_cases()
    with np.errstate(over="ignore"):
        want = v.astype(np.float16)
    nan = np.isnan(v)
    split = ctx.kernel("out_f = texture2D(x, location); out_h = out_f;\n"
                       "if (location.x < 2.0) return;\n"
                       "out_h = vec4(0.0);", inputs=("x",), outputs=("h", "f"))
    h, f = split(x=ctx.array(v), outs=(ctx.empty(v.shape, dtype="float16"), ctx.empty(v.shape)))
    copied = ctx.kernel(COPY, inputs=("x",))(x=ctx.array(v), dtype="float16").numpy()
    for got in (h.numpy(), copied):
        assert got.dtype == np.float16
        assert np.array_equal(np.isnan(got), nan)
        wrong = np.flatnonzero(got.view(np.uint16)[~nan] != want.view(np.uint16)[~nan])
        assert wrong.size == 0, (v[~nan][wrong[:8]], got[~nan][wrong[:8]], want[~nan][wrong[:8]])
    assert f.numpy().view(np.uint32)[~nan].tolist() == v.view(np.uint32)[~nan].tolist()


def test_iterated_float16_state_keeps_numpys_rounding(ctx):
    # A heat mode in float16: each pass computes in float32 and stores the
    # float16 NumPy's astype gives, so the state follows NumPy's run, where a
    # truncating store loses a last place toward zero at every pass.
    n, steps, k = 64, 300, 0.1
    wave = np.sin(2 * np.pi * np.arange(n) / n)
    mode = wave[:, None] * wave[None, :]
    start = (0.75 * mode).astype(np.float16)
    heat = ctx.kernel("""
        vec2 dx = vec2(cScale.x, 0.0), dy = vec2(0.0, cScale.y);
        float u = texture2D(c, location).r;
        float lap = (((texture2D(c, location - dx).r + texture2D(c, location + dx).r)
                     + texture2D(c, location - dy).r) + texture2D(c, location + dy).r) - 4.0 * u;
        gl_FragColor = vec4(u + k * lap);
        """, inputs=("c",), params={"k": "float"})
    got = heat.iterate(steps, {"result": "c"}, c=ctx.array(start, edge="wrap"), k=k).numpy()
    f32, state = np.float32, start
    for _ in range(steps):
        u = state.astype(f32)
        lap = (((np.roll(u, 1, 1) + np.roll(u, -1, 1)) + np.roll(u, 1, 0))
               + np.roll(u, -1, 0)) - f32(4) * u
        state = (u + f32(k) * lap).astype(np.float16)
    assert got.dtype == np.float16
    # Within a last place of 0.5 to 1 everywhere (a float32 result on a
    # midpoint could go either way), and the mode's amplitude with it.
    np.testing.assert_allclose(got, state, rtol=0, atol=2 ** -11)

    def amplitude(a):
        return float((a.astype(np.float64) * mode).sum() / (mode * mode).sum())

    # The mode decays by 1 - 8 k sin(pi / n)^2 a pass in exact arithmetic.
    decay = (1 - 8 * k * np.sin(np.pi / n) ** 2) ** steps
    assert abs(amplitude(got) / amplitude(state) - 1) < 1e-3
    assert abs(amplitude(got) / (0.75 * decay) - 1) < 0.05


def test_uint8_outputs_round_the_clamped_value(ctx):
    v = np.float32([0, 1, 0.5, -1, 2.5, 0.123, 0.25, 0.75, 1e-4, 0.998, 3 / 255, 254.5 / 255])
    out = ctx.kernel(COPY, inputs=("x",))(x=ctx.array(v), dtype="uint8").numpy()
    assert out.dtype == np.uint8
    scaled = np.clip(v, 0, 1) * 255
    halfway = np.abs(scaled - np.floor(scaled) - 0.5) < 1e-4
    exact = np.round(scaled)
    assert np.all(out[~halfway] == exact[~halfway]), (out, exact)
    assert np.all(np.abs(out[halfway] - scaled[halfway]) == 0.5)
    # A kernel samples k as k / 255.
    photo = np.arange(256, dtype=np.uint8).reshape(16, 16)
    seen = ctx.kernel("gl_FragColor = texture2D(x, location) * 255.0;", inputs=("x",))
    np.testing.assert_allclose(seen(x=ctx.array(photo), dtype="float32").numpy(), photo,
                               rtol=1e-6)


@pytest.mark.parametrize("dtype", ["float16", "uint8"])
def test_a_new_output_of_a_given_shape_takes_the_first_inputs_dtype(ctx, dtype):
    # The library's rule for every front end: shape= sets the shape, the
    # first input (here resampled) the dtype, and the edges are clamped.
    data = np.full((4, 6), 128 if dtype == "uint8" else 0.5, dtype)
    x = ctx.array(data, edge="wrap")
    k = ctx.kernel(COPY, inputs=("x",), resample=("x",))
    out = k(x=x, shape=(2, 3, 2))
    assert (out.shape, out.dtype, out.edge) == ((2, 3, 2), np.dtype(dtype), "clamp")
    expected = np.zeros((2, 3, 2), dtype)
    expected[..., 0] = data[0, 0]  # a one-channel input reads as (r, 0, 0, 1)
    np.testing.assert_array_equal(out.numpy(), expected)
    assert k(x=x, shape=(2, 3), dtype="float32").dtype == np.float32


def test_gray_scott_in_the_two_channels_of_one_array_matches_numpy(ctx):
    n, steps, du, dv, feed, kill = 48, 40, 0.16, 0.08, 0.035, 0.065
    uv = np.zeros((n, n, 2), np.float32)
    uv[..., 0] = 1
    uv[20:28, 18:30, 0], uv[20:28, 18:30, 1] = 0.5, 0.25
    step = ctx.kernel("""
        vec2 dx = vec2(sScale.x, 0.0), dy = vec2(0.0, sScale.y);
        vec2 c = texture2D(s, location).rg;
        vec2 lap = (((texture2D(s, location - dx).rg + texture2D(s, location + dx).rg)
                     + texture2D(s, location - dy).rg) + texture2D(s, location + dy).rg)
                   - 4.0 * c;
        float uvv = c.r * c.g * c.g;
        gl_FragColor = vec4(c.r + (du * lap.r - uvv + feed * (1.0 - c.r)),
                            c.g + (dv * lap.g + uvv - (feed + kill) * c.g), 0.0, 0.0);
        """, inputs=("s",), params={"du": "float", "dv": "float", "feed": "float",
                                    "kill": "float"})
    state = ctx.array(uv, edge="wrap")
    got = step.iterate(steps, {"result": "s"}, s=state, du=du, dv=dv, feed=feed,
                       kill=kill).numpy()
    assert got.shape == (n, n, 2)
    f32 = np.float32
    u, v = uv[..., 0].copy(), uv[..., 1].copy()
    for _ in range(steps):
        def lap(a):
            return (((np.roll(a, 1, 1) + np.roll(a, -1, 1)) + np.roll(a, 1, 0))
                    + np.roll(a, -1, 0)) - f32(4) * a
        uvv = u * v * v
        u, v = (u + (f32(du) * lap(u) - uvv + f32(feed) * (f32(1) - u)),
                v + (f32(dv) * lap(v) + uvv - (f32(feed) + f32(kill)) * v))
    np.testing.assert_allclose(got[..., 0], u, atol=1e-5)
    np.testing.assert_allclose(got[..., 1], v, atol=1e-5)
    assert np.abs(v - uv[..., 1]).max() > 0.01  # the pattern moved


def test_reductions_count_only_the_real_channels(ctx):
    grey = np.arange(37 * 53, dtype=np.float32).reshape(37, 53) % 17
    assert ctx.sum(ctx.array(grey)).tolist() == [grey.sum()]
    photo = np.random.default_rng(2).integers(0, 256, (37, 53, 3), dtype=np.uint8)
    gpu = ctx.array(photo)
    assert ctx.sum(gpu).tolist() == photo.sum(axis=(0, 1)).tolist()  # whole bytes added
    assert ctx.min(gpu).tolist() == photo.min(axis=(0, 1)).tolist()
    assert ctx.max(gpu).tolist() == photo.max(axis=(0, 1)).tolist()
    total = ctx.reduction("gl_FragColor = texture2D(x, location);", inputs=("x",))
    assert total(x=ctx.array(grey)).tolist() == [grey.sum()]


def test_to_png_puts_row_zero_on_top(ctx, tmp_path):
    from PIL import Image as image
    photo = np.random.default_rng(4).integers(0, 256, (37, 53, 3), dtype=np.uint8)
    path = tmp_path / "photo.png"
    ctx.array(photo).to_png(path)
    with image.open(path) as png:
        assert png.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(png), photo)
    grey = np.linspace(-0.5, 1.5, 37 * 53, dtype=np.float32).reshape(37, 53)
    with image.open(io.BytesIO(ctx.array(grey)._repr_png_(vmin=0, vmax=1))) as png:
        assert png.mode == "L"
        np.testing.assert_array_equal(np.asarray(png), np.round(np.clip(grey, 0, 1) * 255))
    rgba = values((5, 7, 4), np.uint8)
    with image.open(io.BytesIO(ctx.array(rgba)._repr_png_())) as png:
        assert png.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(png), rgba)
    assert ctx.array(np.zeros(8, np.float32))._repr_png_() is None
    with pytest.raises(gpgpu.MisuseError):
        ctx.array(np.zeros(8, np.float32)).to_png(tmp_path / "line.png")


def scaled(data, low, high):
    """NumPy's picture of `data` from `low` (byte 0) to `high` (255): the
    fraction of the span as a float32, clamped, times 255, rounded to even."""
    if high == low:
        return np.zeros(data.shape, np.uint8)
    t = ((data.astype(np.float64) - low) / (high - low)).astype(np.float32)
    t = np.nan_to_num(t, nan=0.0)
    return np.rint(np.clip(t, 0, 1) * np.float32(255)).astype(np.uint8)


FIELD = np.arange(37 * 53, dtype=np.float32).reshape(37, 53) * 4799 / (37 * 53 - 1)
ODD = FIELD.copy()
ODD[3, 4], ODD[5, 6], ODD[7, 8] = np.nan, np.inf, -np.inf
PHOTO = np.random.default_rng(5).integers(0, 256, (37, 53, 3), dtype=np.uint8)
INSIDE = np.random.default_rng(6).random((37, 53, 4), dtype=np.float32)


# (data, dtype, vmin, vmax given, the ends NumPy scales with)
PICTURE_RANGES = [
    ("0..4799 scales to its own ends", FIELD, "float32", None, None, 0, 4799),
    ("half floats scale too", FIELD / 1000, "float16", None, None,
     float(np.float16(0)), float((FIELD / 1000).astype(np.float16).max())),
    ("NaN is 0, infinities clamp and do not count", ODD, "float32", None, None, 0, 4799),
    ("values in 0..1 are as they are", INSIDE, "float32", None, None, 0, 1),
    ("given ends", FIELD, "float32", -100, 2000, -100, 2000),
    ("one end given, the other the values' own", FIELD, "float32", 1000, None, 1000, 4799),
    ("a constant field is 0", np.full((4, 5), 7, np.float32), "float32", None, None, 7, 7),
    ("uint8 is its bytes", PHOTO, "uint8", None, None, 0, 255),
    ("uint8 over its bytes 50..200", PHOTO, "uint8", 50, 200, 50, 200),
]


@pytest.mark.parametrize("data, dtype, vmin, vmax, low, high",
                         [c[1:] for c in PICTURE_RANGES], ids=[c[0] for c in PICTURE_RANGES])
def test_a_picture_spans_its_range(ctx, tmp_path, data, dtype, vmin, vmax, low, high):
    from PIL import Image as image
    a = ctx.array(data.astype(dtype))
    want = scaled(a.numpy(), low, high)
    path = tmp_path / "range.png"
    a.to_png(path, vmin=vmin, vmax=vmax)
    for png in (path, io.BytesIO(a._repr_png_(vmin=vmin, vmax=vmax))):
        with image.open(png) as decoded:
            np.testing.assert_array_equal(np.asarray(decoded), want)


@pytest.mark.parametrize("vmin, vmax, error, message", [
    (2.0, 1.0, gpgpu.MisuseError, "^a picture's range from 2.0+ to 1.0+ is empty"),
    (None, -1.0, gpgpu.MisuseError, r"is empty: its top is below its bottom \(the values' own\)$"),
    (float("inf"), None, gpgpu.MisuseError, "^a picture's range ends at finite values, not inf$"),
    (None, float("nan"), gpgpu.MisuseError, "^a picture's range ends at finite values, not nan$"),
    ("0", None, TypeError, "^vmin must be a number or None, not '0'$"),
    (None, True, TypeError, "^vmax must be a number or None, not True$"),
], ids=repr)
def test_a_picture_range_that_is_none_is_refused(ctx, tmp_path, vmin, vmax, error, message):
    a = ctx.array(FIELD)
    with pytest.raises(error, match=message):
        a.to_png(tmp_path / "none.png", vmin=vmin, vmax=vmax)
    with pytest.raises(error, match=message):
        a._repr_png_(vmin=vmin, vmax=vmax)
    assert not (tmp_path / "none.png").exists()


# Published colours at known grey bytes: matplotlib's viridis and magma, Moreland's
# coolwarm ends and its grey middle.
MAP_POINTS = {
    "viridis": {0: "440154", 128: "21918c", 255: "fde725"},
    "magma": {0: "000004", 255: "fcfdbf"},
    "coolwarm": {0: "3b4cc0", 128: "dddcdc", 255: "b40426"},
}


@pytest.mark.parametrize("cmap", sorted(MAP_POINTS))
def test_a_colour_map_colours_each_grey_byte(ctx, tmp_path, cmap):
    from PIL import Image as image
    ramp = ctx.array(np.arange(256, dtype=np.uint8).reshape(1, 256))
    with image.open(io.BytesIO(ramp._repr_png_(cmap=cmap))) as png:
        assert png.mode == "RGB"
        table = np.asarray(png)[0].astype(int)
    for k, colour in MAP_POINTS[cmap].items():
        want = [int(colour[i:i + 2], 16) for i in (0, 2, 4)]
        assert np.abs(table[k] - want).max() <= 1, (k, table[k].tolist(), colour)
    # A float field is scaled to its grey bytes first, as without a map, then coloured.
    a = ctx.array(FIELD)
    path = tmp_path / "field.png"
    a.to_png(path, vmin=-100, vmax=2000, cmap=cmap)
    with image.open(path) as png:
        np.testing.assert_array_equal(np.asarray(png), table[scaled(FIELD, -100, 2000)])


def test_viridis_rises_in_luminance(ctx):
    from PIL import Image as image
    ramp = ctx.array(np.arange(256, dtype=np.uint8).reshape(1, 256))
    with image.open(io.BytesIO(ramp._repr_png_(cmap="viridis"))) as png:
        v = np.asarray(png)[0] / 255.0
    linear = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
    luminance = linear @ [0.2126, 0.7152, 0.0722]
    # Each step of one entry may fall by a byte's rounding; every two rise.
    assert (luminance[2:] > luminance[:-2]).all()


def test_gray_is_the_grey_picture(ctx):
    for data in (FIELD, ODD, PHOTO[:, :, 0], INSIDE[:, :, :1]):
        a = ctx.array(data)
        assert a._repr_png_(cmap="gray") == a._repr_png_()
        assert a._repr_png_(vmin=3, vmax=900, cmap="gray") == a._repr_png_(vmin=3, vmax=900)


@pytest.mark.parametrize("data, cmap, error, message", [
    (PHOTO, "viridis", gpgpu.MisuseError,
     r"^the colour map 'viridis' colours one channel, and shape \(37, 53, 3\) has its own "
     r"colours: give an \(H, W\) array, or no map$"),
    (INSIDE, "gray", gpgpu.MisuseError, r"shape \(37, 53, 4\) has its own colours"),
    (FIELD, "jet", gpgpu.MisuseError,
     r"^there is no colour map 'jet': the maps are gray, viridis, magma, coolwarm$"),
    (FIELD, 3, TypeError, r"^cmap must be a colour map's name or None, not 3$"),
], ids=["viridis on RGB", "gray on RGBA", "no such map", "not a name"])
def test_a_colour_map_where_it_does_not_apply_is_refused(ctx, tmp_path, data, cmap, error,
                                                        message):
    a = ctx.array(data)
    with pytest.raises(error, match=message):
        a.to_png(tmp_path / "none.png", cmap=cmap)
    with pytest.raises(error, match=message):
        a._repr_png_(cmap=cmap)
    assert not (tmp_path / "none.png").exists()


@pytest.mark.parametrize("name, format", [
    ("a.jpg", "JPEG"), ("a.JPEG", "JPEG"), ("a.gif", "GIF"), ("a.bmp", "BMP"),
    ("a.tif", "TIFF"), ("a.tiff", "TIFF"), ("a.webp", "WebP")])
def test_to_png_refuses_another_pictures_name(ctx, tmp_path, name, format):
    a = ctx.array(FIELD)
    with pytest.raises(gpgpu.MisuseError, match=r"^'.*/%s' names a %s picture, and what is "
                       r"written is a PNG: give the path a \.png name$" % (re.escape(name), format)):
        a.to_png(tmp_path / name)
    assert not (tmp_path / name).exists()


def test_to_png_takes_any_other_name(ctx, tmp_path):
    a = ctx.array(FIELD)
    for name in ("a.png", "A.PNG", "a.npy2", "a", "jpg", "a.jpg.d"):
        a.to_png(tmp_path / name)
        assert (tmp_path / name).read_bytes() == a._repr_png_()


def test_other_dtypes_are_refused_in_the_librarys_words(ctx):
    for data in (np.arange(4), np.zeros(4, np.complex64), np.zeros(4, np.int8)):
        with pytest.raises(TypeError, match="^'%s' is not an array element type: give "
                                            "float32, float16 or uint8$" % data.dtype) as raised:
            ctx.array(data)
        assert isinstance(raised.value, gpgpu.MisuseError)
    # Another byte order does not make an element type of an int.
    with pytest.raises(gpgpu.DtypeError, match="^'>i4' is not an array element type: give "
                                               "float32, float16 or uint8$"):
        ctx.array(np.zeros(4, ">i4"))
    with pytest.raises(gpgpu.MisuseError, match=r"\(2, 2, 5\) cannot map to texels"):
        ctx.array(np.zeros((2, 2, 5), np.float32))
    with pytest.raises(TypeError, match="holds uint8"):
        ctx.zeros((2, 2), dtype="uint8").set(np.zeros((2, 2), np.float32))


# (the data's dtype, the dtype an array of it holds): another byte order is
# the same values, float64 is float32.
TAKEN_AS = [(">f4", np.float32), (">f8", np.float32), (">f2", np.float16), ("<f8", np.float32),
            (">u1", np.uint8)]


@pytest.mark.parametrize("given, held", TAKEN_AS, ids=[g for g, _ in TAKEN_AS])
def test_other_byte_orders_and_float64_are_the_dtypes_they_stand_for(ctx, copy, given, held):
    want = values((37, 53, 3), held)
    data = want.astype(given)
    a = ctx.array(data)
    assert a.dtype == held and a.shape == data.shape
    np.testing.assert_array_equal(a.numpy(), want)
    np.testing.assert_array_equal(copy(x=a).numpy(), want)
    b = ctx.zeros(data.shape, dtype=held)
    b.set(data)
    np.testing.assert_array_equal(b.numpy(), want)


# (the array's dtype, the data's, the sentence): set names the dtype given.
SET_MISMATCHES = [
    ("float16", np.float64, "data is float64; the array holds float16"),
    ("float16", ">f4", "data is float32; the array holds float16"),
    ("uint8", np.float64, "data is float64; the array holds uint8"),
    ("float32", np.float16, "data is float16; the array holds float32"),
]


@pytest.mark.parametrize("held, given, sentence", SET_MISMATCHES, ids=[s for *_, s in SET_MISMATCHES])
def test_set_names_the_dtype_given_and_the_one_held(ctx, held, given, sentence):
    a = ctx.zeros((2, 3), dtype=held)
    with pytest.raises(TypeError, match="^%s$" % re.escape(sentence)):
        a.set(np.zeros((2, 3), given))


def test_float64_beyond_float32s_range_is_refused_as_a_parameter_is(ctx):
    wide = np.random.default_rng(2).normal(0, 1, (5, 7, 4))
    wide[..., 3] = [np.inf, -np.inf, np.nan, 3.4e38, -3.4e38, 0.0, 1e-50]  # kept as values
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and no NumPy warning on the way
        got = ctx.array(wide).numpy()
        np.testing.assert_array_equal(got, wide.astype(np.float32))
        for value, at, shown in [(1e39, (4, 6, 1), "1e+39"), (-3.5e38, (0, 0, 0), "-3.5e+38"),
                                 (1.7976931348623157e308, (2, 3, 2), "1.7976931348623157e+308")]:
            bad = wide.copy()
            bad[at] = value
            sentence = ("the float64 data holds %s at %s, beyond float32's range (an array "
                        "holds float64 as float32)" % (shown, at))
            for make in (ctx.array, ctx.zeros((5, 7, 4)).set):
                with pytest.raises(gpgpu.MisuseError, match="^%s$" % re.escape(sentence)):
                    make(bad)


def test_dropped_arrays_storage_is_reused_and_the_cap_holds(ctx):
    x = np.full((64, 64, 4), 7, np.float32)
    ctx.array(x)  # dropped at once: its storage is kept
    before = ctx.gl_objects()
    for _ in range(1000):
        ctx.array(x)
        ctx.empty((64, 64, 4))
    after = ctx.gl_objects()
    assert after["textures"] <= before["textures"] + 1, (before, after)
    np.testing.assert_array_equal(ctx.empty((64, 64, 4)).numpy(), 0)  # never the old sevens
    # A kernel's new output is left uncleared only where every texel is written.
    half = ctx.kernel("if (location.x < 0.5) discard; gl_FragColor = vec4(1.0);")
    ctx.array(x)
    got = half(shape=(64, 64, 4)).numpy()
    np.testing.assert_array_equal(got[:, :32], 0)
    np.testing.assert_array_equal(got[:, 32:], 1)
    cap = ctx.pool_cap
    try:
        ctx.pool_cap = 0
        assert ctx.gl_objects()["pooled"] == 0 and ctx.gl_objects()["pooled_bytes"] == 0
        ctx.array(x)
        assert ctx.gl_objects()["pooled"] == 0
    finally:
        ctx.pool_cap = cap
    with pytest.raises(ValueError):
        ctx.pool_cap = -1
