"""Random numbers: the GPU's Philox4x32-10 against a NumPy one bit for bit,
on whichever GL API the run asks for, and the numbers' distribution."""

import numpy as np
import pytest
import scipy.stats

import gpgpu

M0, M1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57)
W0, W1 = np.uint32(0x9E3779B9), np.uint32(0xBB67AE85)


def philox(counters, key):
    """Philox4x32-10 of each row of `counters` (n x 4 uint32) under `key`
    (two uint32), as Random123 defines it."""
    c = [counters[:, i].astype(np.uint64) for i in range(4)]
    k0, k1 = np.uint32(key[0]), np.uint32(key[1])
    low = np.uint64(0xFFFFFFFF)
    with np.errstate(over="ignore"):
        for round_ in range(10):
            if round_:
                k0, k1 = k0 + W0, k1 + W1
            p0, p1 = M0 * c[0], M1 * c[2]
            c = [(p1 >> np.uint64(32)) ^ c[1] ^ np.uint64(k0), p1 & low,
                 (p0 >> np.uint64(32)) ^ c[3] ^ np.uint64(k1), p0 & low]
    return np.stack(c, axis=1).astype(np.uint32)


def words(seed, stream, texels):
    counters = np.zeros((texels, 4), np.uint32)
    counters[:, 0] = np.arange(texels, dtype=np.uint32)
    counters[:, 1] = stream
    return philox(counters, (seed & 0xFFFFFFFF, seed >> 32))


def expected_uniform(shape, seed, stream=0, dtype="float32"):
    """What ctx.random gives: channel c of texel t is word c of counter
    (t, stream, 0, 0), its top 24 bits (11 for float16) times 2**-bits."""
    bits = 11 if dtype == "float16" else 24
    grid_channels = 4 if len(shape) == 1 else (shape[2] if len(shape) == 3 else 1)
    values = int(np.prod(shape))
    texels = -(-values // grid_channels)
    w = words(seed, stream, texels)[:, :grid_channels].reshape(-1)[:values]
    return ((w >> np.uint32(32 - bits)).astype(np.float64) / 2.0 ** bits).astype(dtype).reshape(shape)


def expected_normal(shape, seed, stream=0):
    grid_channels = 4 if len(shape) == 1 else (shape[2] if len(shape) == 3 else 1)
    values = int(np.prod(shape))
    texels = -(-values // grid_channels)
    w = (words(seed, stream, texels) >> np.uint32(8)).astype(np.float64)
    u1, u2 = (w[:, 0::2] + 1) / 2.0 ** 24, w[:, 1::2] / 2.0 ** 24
    r, t = np.sqrt(-2 * np.log(u1)), 2 * np.pi * u2
    z = np.empty_like(w)
    z[:, 0::2], z[:, 1::2] = r * np.cos(t), r * np.sin(t)
    return z[:, :grid_channels].reshape(-1)[:values].reshape(shape)


def test_the_numpy_generator_gives_random123s_known_answers():
    cases = [((0, 0, 0, 0), (0, 0), (0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8)),
             ((0xffffffff,) * 4, (0xffffffff,) * 2, (0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd)),
             ((0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344), (0xa4093822, 0x299f31d0),
              (0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1))]
    for counter, key, answer in cases:
        got = philox(np.array([counter], np.uint32), key)[0]
        assert got.tolist() == list(answer)


@pytest.mark.parametrize("shape, seed, stream, dtype", [
    ((61, 47), 0, 0, "float32"),
    ((33, 29, 3), 2 ** 64 - 1, 5, "float32"),
    ((10001,), 123456789012345, 2 ** 32 - 1, "float32"),
    ((40, 30, 4), 7, 1, "float16"),
    ((17, 9, 2), 8, 0, "float16"),
])
def test_uniforms_are_the_numpy_generators_bit_for_bit(ctx, shape, seed, stream, dtype):
    got = ctx.random(shape, seed=seed, stream=stream, dtype=dtype).numpy()
    assert got.dtype == np.dtype(dtype) and got.shape == shape
    np.testing.assert_array_equal(got, expected_uniform(shape, seed, stream, dtype))
    assert got.min() >= 0 and got.max() < 1


@pytest.mark.parametrize("shape, dtype, tolerance", [
    ((64, 48, 4), "float32", 2e-5), ((5003,), "float32", 2e-5), ((30, 20, 3), "float16", 4e-3)])
def test_normals_are_box_muller_on_the_same_words(ctx, shape, dtype, tolerance):
    got = ctx.standard_normal(shape, seed=99, stream=2, dtype=dtype).numpy()
    assert got.dtype == np.dtype(dtype)
    want = expected_normal(shape, 99, 2)
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=tolerance, atol=tolerance)


def test_a_block_at_its_place_holds_the_whole_arrays_numbers(ctx):
    whole = ctx.random((90, 70, 2), seed=31).numpy()
    block = ctx.random((25, 40, 2), seed=31, origin=(60, 20), whole=(90, 70)).numpy()
    np.testing.assert_array_equal(block, whole[60:85, 20:60])


def test_seeds_and_streams_give_other_numbers(ctx):
    a = ctx.random((64, 64), seed=1).numpy()
    assert not np.array_equal(a, ctx.random((64, 64), seed=2).numpy())
    assert not np.array_equal(a, ctx.random((64, 64), seed=1, stream=1).numpy())
    np.testing.assert_array_equal(a, ctx.random((64, 64), seed=1).numpy())


def test_a_few_million_uniforms_and_normals_pass_chi_square_and_kolmogorov_smirnov(ctx):
    u = ctx.random((1024, 1024, 4), seed=20270103).numpy().ravel().astype(np.float64)
    counts, _ = np.histogram(u, bins=1000, range=(0, 1))
    assert scipy.stats.chisquare(counts).pvalue > 1e-3
    assert scipy.stats.kstest(u, "uniform").pvalue > 1e-3
    z = ctx.standard_normal((1024, 1024, 4), seed=20270104).numpy().ravel().astype(np.float64)
    assert scipy.stats.kstest(z, "norm").pvalue > 1e-3
    assert abs(z.mean()) < 5e-3 and abs(z.var() - 1) < 5e-3


def test_refusals(ctx):
    with pytest.raises(gpgpu.MisuseError, match="random numbers fill float32 or float16 arrays, "
                                                 "not uint8"):
        ctx.random((4, 4), seed=1, dtype="uint8")
    with pytest.raises(ValueError, match="seed is -1; it must be 0 to 2\\*\\*64 - 1"):
        ctx.random((4, 4), seed=-1)
    with pytest.raises(ValueError, match="stream is 4294967296"):
        ctx.standard_normal((4, 4), seed=1, stream=2 ** 32)
    with pytest.raises(TypeError, match="seed must be an int"):
        ctx.random((4, 4), seed=1.5)
    with pytest.raises(TypeError):
        ctx.random((4, 4))  # a seed is always given
