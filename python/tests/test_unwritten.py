"""One rule for a texel a pass does not write, in every front end: a discarded
texel keeps the value it had before the pass (a new output's zeros, an
``out=`` array's own value, the state before the pass in an iteration, the
identity in a reduction's map), while a texel the body runs through without
assigning (no discard) is written as 0. And a uint8 array's sum is NumPy's
exact integer in every front end while it stays below 2**24.

Each case runs after arrays of its size full of a marker were dropped (or,
for a reduction, after a map over them), so that storage the pool or the
map's scratch held before would show. A gpgpu-run process starts with an
empty pool; there stale storage can only come from its own feedback pair and
map scratch, which its iteration and map cases exercise.
"""

import os
import subprocess

import numpy as np
import pytest

import gpgpu

SHAPE = (16, 24, 4)
PASSES = 3
MARKER = 12345.0
API = os.environ.get("GPGPU_GL_API") or "compat"
RUN = os.environ.get("GPGPU_RUN") or os.path.join(
    os.path.dirname(gpgpu.__file__), os.pardir, os.pardir, "tools", "gpgpu-run", "gpgpu-run")

# Channel y of a texel names the pass that leaves it unwritten (0: none);
# every pass adds (1, 0, 2, -3), so y stays as it was.
READ = " vec4 v = texture2D(x, location);\n"
DROPPED = "abs(v.y - float(passNumber)) < 0.5"
WRITE = " gl_FragColor = v + vec4(1.0, 0.0, 2.0, -3.0);\n"
STEP = np.array([1, 0, 2, -3], np.float32)

# (body, prelude, whether it discards): each spelling the library must see
# through, and a body that only leaves a branch without an assignment.
BODIES = {
    "discard": (READ + " if (" + DROPPED + ") discard;\n" + WRITE, "", True),
    "## macro": (" #define JOIN(a, b) a##b\n" + READ + " if (" + DROPPED + ") JOIN(dis, card);\n"
                 + WRITE, "", True),
    "line continuation": (READ + " if (" + DROPPED + ") dis\\\ncard;\n" + WRITE, "", True),
    "prelude function": (READ + " if (" + DROPPED + ") drop();\n" + WRITE,
                         "void drop() { discard; }\n", True),
    "write in an if without else": (READ + " if (!(" + DROPPED + "))\n " + WRITE, "", False),
}
IDENTITY = {"sum": 0.0, "min": np.inf, "max": -np.inf}
NUMPY = {"sum": np.sum, "min": np.min, "max": np.max}


def start():
    rng = np.random.default_rng(23)
    x = rng.integers(-50, 50, SHAPE).astype(np.float32)
    x[..., 1] = rng.integers(0, PASSES + 1, SHAPE[:2])
    return x


def marked():
    """Arrays of the cases' size that would leave the marker in storage."""
    m = np.full(SHAPE, MARKER, np.float32)
    m[..., 1] = 0  # no texel dropped: a map over it writes every one
    return m


def one_pass(before, number, kept, discards):
    """The rule: a dropped texel keeps `kept` when discarded, is 0 otherwise."""
    dropped = (np.abs(before[..., 1] - number) < 0.5)[..., None]
    return np.where(dropped, kept if discards else np.float32(0), before + STEP)


def iterated(x, discards):
    state = x
    for number in range(1, PASSES + 1):
        state = one_pass(state, number, state, discards)
    return state


def reduced(x, number, op, discards):
    mapped = one_pass(x, number, np.float32(IDENTITY[op]), discards)
    return NUMPY[op](mapped.reshape(-1, 4).astype(np.float64), axis=0).astype(np.float32)


def refused_here(body):
    """GLSL ES has no token pasting: there the ## body does not build."""
    return API == "gles" and "##" in body


def python_case(destination, body, prelude, discards, x, prefill):
    with gpgpu.Context() as ctx:
        held = [ctx.array(marked()) for _ in range(3)]
        del held  # their storage goes to the pool, marker and all
        if destination == "reduction map":
            got, want = [], []
            for op in IDENTITY:
                red = ctx.reduction(body, inputs=("x",), op=op, prelude=prelude)
                red(x=ctx.array(marked()))  # leaves its map's scratch full of markers
                got.append(red(x=ctx.array(x)))
                want.append(reduced(x, 1, op, discards))
            return np.array(got), np.array(want)
        k = ctx.kernel(body, inputs=("x",), prelude=prelude)
        if destination == "new output":
            return k(x=ctx.array(x)).numpy(), one_pass(x, 1, np.float32(0), discards)
        if destination == "out= prefilled":
            out = ctx.array(prefill)
            k(x=ctx.array(x), out=out)
            return out.numpy(), one_pass(x, 1, prefill, discards)
        return k.iterate(PASSES, {"result": "x"}, x=ctx.array(x)).numpy(), iterated(x, discards)


def run_case(destination, body, prelude, discards, x, tmp_path):
    if not os.path.exists(RUN):
        pytest.skip("gpgpu-run is not built")
    np.save(tmp_path / "x.npy", x)
    args = [RUN, "x=%s" % (tmp_path / "x.npy"), "-o", "y=%s" % (tmp_path / "y.npy")]
    if prelude:
        args += ["--prelude", prelude]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}

    def run(*more):
        done = subprocess.run(args + list(more), env=env, capture_output=True, timeout=120)
        if refused_here(body):
            assert done.returncode == 1 and b"##" in done.stderr, done.stderr
            raise gpgpu.BuildError("refused")
        assert done.returncode == 0, done.stderr.decode()
        return done.stdout.decode()

    if destination == "new output":
        run("-k", body)
        return np.load(tmp_path / "y.npy"), one_pass(x, 1, np.float32(0), discards)
    if destination == "iterate":
        run("-k", body, "--iterations", str(PASSES), "--feedback", "x")
        return np.load(tmp_path / "y.npy"), iterated(x, discards)
    # The map after each pass of a copy: pass p's map reads the start again
    # with passNumber p, so each pass leaves out other texels.
    got, want = [], []
    for op in IDENTITY:
        lines = run("-k", " gl_FragColor = texture2D(x, location);", "--iterations", str(PASSES),
                    "--feedback", "x", "--reduce-every", "1", op, "--map", body).splitlines()
        got.append([[float(v) for v in line.split()] for line in lines])
        want.append([[p] + reduced(x, p, op, discards).tolist() for p in range(1, PASSES + 1)])
    return np.array(got), np.array(want)


def dask_case(destination, body, prelude, discards, x):
    da = pytest.importorskip("dask.array")
    import gpgpu.dask as gd
    chunks = (8, 12, 4)
    try:
        if destination == "new output":
            def graph(state):
                return gd.map_blocks(body, {"x": da.from_array(state, chunks=chunks)},
                                     prelude=prelude)
            want = one_pass(x, 1, np.float32(0), discards)
        else:
            def graph(state):
                return gd.iterate(body, {"x": da.from_array(state, chunks=chunks)}, PASSES,
                                  reach=1, prelude=prelude)
            want = iterated(x, discards)
        # The same graph over markers first: its chunks' arrays, dropped,
        # leave the marker in the pool of the same sizes.
        if not refused_here(body):
            graph(marked()).compute(scheduler="synchronous")
        return graph(x).compute(scheduler="synchronous"), want
    finally:
        gd.close()  # the next case's gpgpu.Context lives on this thread


# (destination, front end): where each front end offers the call.
CELLS = [("new output", "python"), ("new output", "gpgpu-run"), ("new output", "dask"),
         ("out= prefilled", "python"),
         ("iterate", "python"), ("iterate", "gpgpu-run"), ("iterate", "dask"),
         ("reduction map", "python"), ("reduction map", "gpgpu-run")]


@pytest.mark.parametrize("destination,front", CELLS, ids=["-".join(c) for c in CELLS])
@pytest.mark.parametrize("spelling", list(BODIES))
def test_a_texel_not_written_follows_the_rule(spelling, destination, front, tmp_path):
    body, prelude, discards = BODIES[spelling]
    x = start()
    prefill = np.random.default_rng(29).integers(100, 200, SHAPE).astype(np.float32)

    def case():
        if front == "python":
            return python_case(destination, body, prelude, discards, x, prefill)
        if front == "gpgpu-run":
            return run_case(destination, body, prelude, discards, x, tmp_path)
        return dask_case(destination, body, prelude, discards, x)

    if refused_here(body):
        with pytest.raises(gpgpu.BuildError):
            case()
        return
    got, want = case()
    np.testing.assert_array_equal(got, want)
    # Each case has texels the body leaves unwritten, and others it writes.
    assert (x[..., 1] == 1).any() and (x[..., 1] != 1).any()


# Layouts whose storage differs from the array: RGB (RGBA on OpenGL ES, its
# alpha kept 1), one dimension (padding), float16 and uint8.
LAYOUTS = [((16, 24, 3), "float32"), ((1001,), "float32"), ((16, 24, 4), "float16"),
           ((16, 24, 2), "uint8")]


@pytest.mark.parametrize("shape,dtype", LAYOUTS, ids=[str(s) + d for s, d in LAYOUTS])
def test_iterate_keeps_a_discarded_texel_in_every_layout(shape, dtype):
    rng = np.random.default_rng(31)
    if dtype == "uint8":
        x = rng.integers(0, 256, shape).astype(np.uint8)
    else:
        x = (rng.integers(0, 9, shape) / 8).astype(dtype)  # exact in float16 too
    # Pass p leaves out the texels whose column + row is p - 1, mod 3.
    body = (" vec2 t = floor(gl_FragCoord.xy);\n"
            " if (mod(t.x + t.y, 3.0) == float(passNumber - 1)) discard;\n"
            " gl_FragColor = 1.0 - texture2D(x, location);\n")
    if len(shape) == 1:
        texel = np.arange(x.size) // 4  # one row of texels
        where = texel % 3
    else:
        rows, columns = np.indices(shape[:2])
        where = ((rows + columns) % 3)[..., None]
    want = x.copy()
    top = 255 if dtype == "uint8" else 1
    for number in range(1, PASSES + 1):
        want = np.where(where == number - 1, want, (top - want.astype(np.float64)).astype(dtype))
    with gpgpu.Context() as ctx:
        held = [ctx.array(np.full(shape, 77, dtype)) for _ in range(3)]
        del held
        k = ctx.kernel(body, inputs=("x",))
        got = k.iterate(PASSES, {"result": "x"}, x=ctx.array(x)).numpy()
    np.testing.assert_array_equal(got, want)


# uint8 sums: the bytes added as whole numbers, exact while they stay below
# 2**24 (a 256 x 256 channel of 255s is 16 711 680).
BYTES = np.random.default_rng(37).integers(0, 256, (256, 256, 3), dtype=np.uint8)


@pytest.mark.parametrize("front", ["python", "gpgpu-run", "dask"])
def test_a_uint8_sum_is_numpys_exact_integer(front, tmp_path):
    want = {"sum": np.sum(BYTES, axis=(0, 1), dtype=np.int64),
            "min": BYTES.min(axis=(0, 1)), "max": BYTES.max(axis=(0, 1))}
    assert want["sum"].max() < 2 ** 24
    got = {}
    if front == "python":
        with gpgpu.Context() as ctx:
            a = ctx.array(BYTES)
            got = {op: getattr(ctx, op)(a) for op in IDENTITY}
            del a
    elif front == "gpgpu-run":
        if not os.path.exists(RUN):
            pytest.skip("gpgpu-run is not built")
        np.save(tmp_path / "x.npy", BYTES)
        for op in IDENTITY:
            done = subprocess.run([RUN, "x=%s" % (tmp_path / "x.npy"), "--reduce", op],
                                  capture_output=True, timeout=120, check=True)
            got[op] = np.array([float(v) for v in done.stdout.split()])
    else:
        da = pytest.importorskip("dask.array")
        import gpgpu.dask as gd
        try:
            x = da.from_array(BYTES, chunks=(128, 96, 3))
            got = {op: gd.reduce(x, op).compute(scheduler="synchronous") for op in IDENTITY}
        finally:
            gd.close()
    for op in IDENTITY:
        np.testing.assert_array_equal(np.asarray(got[op], np.float64), want[op], err_msg=op)
