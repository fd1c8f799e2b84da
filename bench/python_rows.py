#!/usr/bin/python3
"""The benchmark's rows for the Python module (`import gpgpu`) and gpgpu.dask.

bench/report.py runs this in a process of its own, since it makes GL
contexts and Dask clusters, and reads the rows it writes: measurements in
gpgpu-bench's CSV form, in the columns they fill.

- python: the module's cost a call at 2 x 1 against the C++ kernel object's
  (`gpgpu-bench --serve` times its series, in turn with this process's);
  2 * x + y from NumPy arrays to a NumPy array at 2048 x 2048, into new GPU
  arrays and into GPU arrays kept from call to call, against NumPy's own
  expression, and as whole processes with their peak memory; 100 stencil
  steps at 1024 x 1024 with the state on the GPU against NumPy; gpgpu.ndimage's
  Gaussian (sigma 2) and 3 x 3 median of a resident 2048 x 2048 array against
  scipy.ndimage, and of a 1920 x 1080 RGB uint8 photo, resident and NumPy in
  and out, against scipy.ndimage and PIL; ctx.random's 2048 x 2048 x 4
  float32 against NumPy's Philox generator, resident and read back; a
  256-bin gpgpu.histogram of a resident 2048 x 2048 array against
  np.histogram.
- peers: the same jobs through the module, through moderngl and through
  PyOpenCL on pocl (bench/peers.py, each peer in a process of its own), and
  in NumPy where it has a form: 2 * x + y at 2048 x 2048 from NumPy to NumPy
  into new device storage and into kept storage, and on data resident on the
  device; 100 heat steps at 1024 x 1024 from upload to read-back; the sum of
  a resident 2048 x 2048 array to the host (also against one element-wise
  pass into a kept output); a 2 x 1 pass read back; Gray-Scott
  reaction-diffusion, 2000 steps at 256 x 256; 2 * x + y as whole
  processes with their peak memory. Every peer's result is checked against
  NumPy's before it is timed, and one that differs fails the run; a peer
  that cannot run here is said on standard error and its cells left out.
- python, small grids: Gray-Scott and a Jacobi solve, 2000 steps at 128 x
  128 and 256 x 256, each in a process of its own with the default context
  (whose first array settles llvmpipe's threads) against llvmpipe's own
  count and NumPy; 100 heat steps at 1024 x 1024 on a scalar (H, W) field
  with wrapped edges against the np.roll loop a user writes, beside the
  (H, W, 4) field against np.pad's.
- dask: a 4096 x 4096 heat run of 100 steps in one process, and through
  gpgpu.dask on a LocalCluster of 1, 2 and 4 worker processes, each of one
  thread and with llvmpipe given the cores divided by the workers, against
  one process with as many llvmpipe threads in all.

In-process figures are medians of series taken in turn, after a warm-up
call that sizes them, as gpgpu-bench's are; whole processes and heat runs
alternate, after a warm-up.

usage: bench/python_rows.py BUILD_DIR --raw FILE [--smoke]
"""

import argparse
import csv
import itertools
import logging
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import format_rows
from peers import DU, DV, FEED, KILL  # Gray-Scott's constants, the peers' own
from report import run_process  # one home for timing a whole process

SERIES, SERIES_SECONDS = 7, 0.05
PAIRS = 5  # whole processes: runs of each after a warm-up pair
HEAT_ROUNDS = 3  # heat runs of several seconds: rounds after a warm-up run

PYTHON = "/usr/bin/python3"
COLUMNS = ["group", "case", "width", "height", "bytes", "toolkit_s", "numpy_s", "other_s",
           "other_is", "toolkit_mib", "numpy_mib", "other_mib", "mismatches"]
PEERS_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers.py")
# The peers, in the order of their rows: what the table's footnote calls
# each, and the name that ends its rows' cases.
PEERS = {"moderngl": "moderngl", "opencl": "PyOpenCL on pocl"}
TAGS = {"moderngl": "moderngl", "opencl": "PyOpenCL"}

ADD = " gl_FragColor = texture2D(x, location) + 0.5;\n"
SAXPY = " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);\n"
STENCIL = (" vec2 dx = vec2(xScale.x, 0.0), dy = vec2(0.0, xScale.y);\n"
           " gl_FragColor = 0.2 * ((((texture2D(x, location) + texture2D(x, location - dx))"
           " + texture2D(x, location + dx)) + texture2D(x, location - dy))"
           " + texture2D(x, location + dy));\n")
HEAT = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
        " vec4 c = texture2D(u, location);\n"
        " gl_FragColor = c + 0.2 * (texture2D(u, location - dx) + texture2D(u, location + dx)\n"
        "     + texture2D(u, location - dy) + texture2D(u, location + dy) - 4.0 * c);\n")
# Gray-Scott: u and v in the two channels of one (H, W, 2) array, edges wrapped.
GRAY_SCOTT_PRELUDE = "const float feed = %r, kill = %r, du = %r, dv = %r;\n" % (
    FEED, KILL, DU, DV)
GRAY_SCOTT = (" vec2 dx = vec2(sScale.x, 0.0), dy = vec2(0.0, sScale.y);\n"
              " vec4 c = texture2D(s, location);\n"
              " vec4 lap = texture2D(s, location - dx) + texture2D(s, location + dx)\n"
              "     + texture2D(s, location - dy) + texture2D(s, location + dy) - 4.0 * c;\n"
              " float uvv = c.x * c.y * c.y;\n"
              " gl_FragColor = vec4(c.x + du * lap.x - uvv + feed * (1.0 - c.x),\n"
              "                     c.y + dv * lap.y + uvv - (feed + kill) * c.y, 0.0, 0.0);\n")

# 2 * x + y in a process of its own, from its arrays to its result, for the
# time and the peak memory of the whole process.
SAXPY_PROCESS = """
import sys
import numpy as np
h, w = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
x = rng.random((h, w, 4), dtype=np.float32)
y = rng.random((h, w, 4), dtype=np.float32)
"""
GPGPU_SAXPY_PROCESS = SAXPY_PROCESS + """
import gpgpu
ctx = gpgpu.Context()
r = ctx.kernel(%r, inputs=("x", "y"))(x=ctx.array(x), y=ctx.array(y)).numpy()
""" % SAXPY
NUMPY_SAXPY_PROCESS = SAXPY_PROCESS + """
r = np.float32(2) * x + y
"""

# One heat run in one process, as a user of the module writes it: the state
# from NumPy onto the GPU, the steps, the result back. Prints its seconds,
# which leave out the start-up and the shader's compile.
HEAT_PROCESS = """
import sys
import time
import numpy as np
import gpgpu
u = np.load(sys.argv[1])
steps = int(sys.argv[2])
ctx = gpgpu.Context()
k = ctx.kernel(%r, inputs=("u",))
k.iterate(2, {"result": "u"}, u=ctx.array(u[:16, :16]))
start = time.perf_counter()
r = k.iterate(steps, {"result": "u"}, u=ctx.array(u)).numpy()
seconds = time.perf_counter() - start
if len(sys.argv) > 3:
    np.save(sys.argv[3], r)
print(seconds)
""" % HEAT


def differing(got, want):
    """How many floats of `got` differ from `want`: all of them for another shape."""
    got = np.asarray(got)
    return int(got.size if got.shape != want.shape else np.count_nonzero(got != want))


def progress(message):
    print("bench: " + message, file=sys.stderr, flush=True)


def fail(message):
    progress(message)
    sys.exit(1)


def timed(call):
    """A contender for `interleaved`: the seconds of n calls of `call`."""
    def run(n):
        start = time.perf_counter()
        for _ in range(n):
            call()
        return time.perf_counter() - start
    return run


def interleaved(contenders, series, seconds):
    """Median seconds a call of each contender (a name and a function that
    makes n calls and returns their seconds), their series taken in turn so
    that a slow moment of this shared machine falls on all alike. One call
    of each first, untimed, is its warm-up and sizes its series."""
    counts = {}
    for name, run in contenders.items():
        counts[name] = max(1, int(seconds / max(run(1), 1e-7)))
    per_call = {name: [] for name in contenders}
    for _ in range(series):
        for name, run in contenders.items():
            per_call[name].append(run(counts[name]) / counts[name])
    return {name: statistics.median(values) for name, values in per_call.items()}


class Server:
    """`gpgpu-bench --serve`: the C++ kernel object's calls, timed in that process."""

    def __init__(self, bench):
        self.process = subprocess.Popen([bench, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def calls(self, what):
        def run(n):
            self.process.stdin.write("%s %d\n" % (what, n))
            self.process.stdin.flush()
            line = self.process.stdout.readline()
            if not line:
                fail("gpgpu-bench --serve ended early (status %s)" % self.process.wait())
            return float(line)
        return run

    def close(self):
        self.process.stdin.close()
        if self.process.wait() != 0:
            fail("gpgpu-bench --serve failed (status %d)" % self.process.returncode)


def call_rows(ctx, bench, series, seconds):
    """A 2 x 1 pass with its result read back (which waits for the pass), into
    an array kept from call to call and into one made by the call, through the
    module and through the C++ kernel object."""
    kernel = ctx.kernel(ADD, inputs=("x",))
    x = ctx.array(np.ones((1, 2, 4), np.float32))
    out = ctx.empty((1, 2, 4))
    host = np.empty((1, 2, 4), np.float32)
    made = [host]

    def kept():
        kernel(x=x, out=out)
        out.read(host)

    def new():
        made[0] = kernel(x=x).numpy()

    server = Server(bench)
    try:
        m = interleaved({"kept": timed(kept), "c++ kept": server.calls("call"),
                         "new": timed(new), "c++ new": server.calls("new")}, series, seconds)
    finally:
        server.close()
    mismatches = int(np.count_nonzero(host != 1.5) + np.count_nonzero(made[0] != 1.5))
    row = dict(group="python", width=2, height=1, bytes=32 * 2, other_is="C++ gpgpu::Kernel",
               mismatches=mismatches)
    return [dict(row, case="call, out= and read(out)", toolkit_s=m["kept"],
                 other_s=m["c++ kept"]),
            dict(row, case="call, k(x=x).numpy()", toolkit_s=m["new"], other_s=m["c++ new"])]


def saxpy_rows(ctx, side, series, seconds):
    """2 * x + y from NumPy arrays to a NumPy array: into new GPU arrays, as the
    first code anyone writes does, and into GPU arrays kept from call to call
    (upload with set, out=, read(out)), against NumPy's expression."""
    rng = np.random.default_rng(1)
    x = rng.random((side, side, 4), dtype=np.float32)
    y = rng.random((side, side, 4), dtype=np.float32)
    kernel = ctx.kernel(SAXPY, inputs=("x", "y"))
    xg, yg, rg = ctx.array(x), ctx.array(y), ctx.empty(x.shape)
    out = np.empty_like(x)
    results = {}

    def new():
        results["new"] = kernel(x=ctx.array(x), y=ctx.array(y)).numpy()

    def kept():
        xg.set(x)
        yg.set(y)
        kernel(x=xg, y=yg, out=rg)
        rg.read(out)

    def numpy():
        results["numpy"] = np.float32(2) * x + y

    m = interleaved({"new": timed(new), "kept": timed(kept), "numpy": timed(numpy)}, series,
                    seconds)
    want = results["numpy"]
    row = dict(group="python", width=side, height=side, bytes=48 * side * side,
               numpy_s=m["numpy"])
    return [dict(row, case="2*x+y, new GPU arrays", toolkit_s=m["new"],
                 mismatches=differing(results["new"], want)),
            dict(row, case="2*x+y, GPU arrays kept", toolkit_s=m["kept"],
                 mismatches=differing(out, want))]


# The same six operations as a hand-written kernel, for the expression's rows.
EXPRESSION_KERNEL = (" vec4 x = texture2D(a, location);\n"
                     " gl_FragColor = x * texture2D(b, location) + texture2D(c, location) * 0.5"
                     " - sqrt(x);\n")


def close_count(got, want):
    """How many floats of `got` are not within float32's rounding of `want`."""
    got = np.asarray(got)
    if got.shape != want.shape:
        return int(got.size)
    return int(np.count_nonzero(~np.isclose(got, want, rtol=1e-5, atol=1e-6)))


def expression_rows(ctx, side, series, seconds):
    """a * b + c * 0.5 - sqrt(a) on resident side x side x 4 float32 arrays: the
    module's expression (one pass the library writes) into a new array,
    against the same hand-written kernel into a new array, NumPy (its
    temporaries) and numexpr (where installed); and the first call of an
    expression new to the context (its program built) against the cached
    call. Each result is checked against NumPy's first."""
    rng = np.random.default_rng(3)
    a, b, c = (rng.random((side, side, 4), dtype=np.float32) for _ in range(3))
    ag, bg, cg = ctx.array(a), ctx.array(b), ctx.array(c)
    kernel = ctx.kernel(EXPRESSION_KERNEL, inputs=("a", "b", "c"))
    want = a * b + c * np.float32(0.5) - np.sqrt(a)
    results = {}

    def expression():
        results["expression"] = (ag * bg + cg * 0.5 - np.sqrt(ag)).eval()
        ctx.finish()

    def hand_written():
        results["kernel"] = kernel(a=ag, b=bg, c=cg)
        ctx.finish()

    def numpy():
        results["numpy"] = a * b + c * np.float32(0.5) - np.sqrt(a)

    contenders = {"expression": timed(expression), "kernel": timed(hand_written),
                  "numpy": timed(numpy)}
    try:
        import numexpr
    except ImportError:
        numexpr = None
        progress("python: numexpr is not installed (apt-get install python3-numexpr): "
                 "its row is left out")
    if numexpr is not None:
        def with_numexpr():
            results["numexpr"] = numexpr.evaluate("a * b + c * 0.5 - sqrt(a)",
                                                  local_dict=dict(a=a, b=b, c=c))
        contenders["numexpr"] = timed(with_numexpr)
    for contender in contenders.values():
        contender(1)
    bad = close_count(results["expression"].numpy(), want)
    bad += close_count(results["kernel"].numpy(), want)
    m = interleaved(contenders, series, seconds)
    row = dict(group="python", width=side, height=side, bytes=64 * side * side,
               numpy_s=m["numpy"], toolkit_s=m["expression"])
    rows = [dict(row, case="a*b+c*0.5-sqrt(a), expression", other_s=m["kernel"],
                 other_is="the same hand-written kernel", mismatches=bad)]
    if numexpr is not None:
        rows.append(dict(row, case="a*b+c*0.5-sqrt(a), expression vs numexpr",
                         other_s=m["numexpr"], other_is="numexpr",
                         mismatches=close_count(results["numexpr"], want)))
    # Structures no call has built yet (each another count of negations):
    # a first call builds the program (Mesa's shader cache may hold it from
    # an earlier run), the second finds it; medians over the structures.
    def variant(n):
        e = ag * bg + cg * 0.25 - np.sqrt(ag) * bg
        for _ in range(n):
            e = -e
        return e

    first_s, cached_s, bad = [], [], 0
    for n in range(1, 6):
        for times in (first_s, cached_s):
            start = time.perf_counter()
            got = variant(2 * n).eval()
            ctx.finish()
            times.append(time.perf_counter() - start)
        bad += close_count(got.numpy(), a * b + c * np.float32(0.25) - np.sqrt(a) * b)
    rows.append(dict(group="python", case="new expression, first call (builds)", width=side,
                     height=side, bytes=48 * side * side, toolkit_s=statistics.median(first_s),
                     other_s=statistics.median(cached_s), other_is="the same expression, cached",
                     mismatches=bad))
    return rows


def process_rows(side, pairs, env, peers):
    """2 * x + y as a whole process, through the module, in NumPy and through
    each peer that can run here (new device storage, as the first code
    anyone writes has), with each process's peak resident memory: the
    module's row against NumPy, and a row for each peer."""
    programs = {"gpgpu": [PYTHON, "-c", GPGPU_SAXPY_PROCESS, str(side), str(side)],
                "numpy": [PYTHON, "-c", NUMPY_SAXPY_PROCESS, str(side), str(side)]}
    for peer in peers:
        if peer.available:
            programs[peer.name] = [PYTHON, PEERS_PY, "process", peer.name, str(side)]
    results = {name: [] for name in programs}
    for i in range(pairs + 1):
        for name, args in programs.items():
            measured = run_process(args, env)
            if i:
                results[name].append(measured)
    med = {name: (statistics.median(t for t, _ in r), statistics.median(m for _, m in r))
           for name, r in results.items()}
    row = dict(case="2*x+y, whole process", width=side, height=side, bytes=48 * side * side,
               toolkit_s=med["gpgpu"][0], numpy_s=med["numpy"][0], toolkit_mib=med["gpgpu"][1],
               numpy_mib=med["numpy"][1], mismatches=0)
    missing = (None, None)
    return [dict(row, group="python")], [
        dict(row, group="peers", case="2*x+y process: %s" % peer.tag,
             other_s=med.get(peer.name, missing)[0], other_mib=med.get(peer.name, missing)[1],
             other_is=peer.label) for peer in peers]


def ndimage_rows(ctx, side, series, seconds):
    """gpgpu.ndimage's Gaussian (sigma 2) and 3 x 3 median of a resident
    float32 array into a kept output, each call waited for, against
    scipy.ndimage's on the NumPy array; the results checked against SciPy's
    first (the median exactly, the Gaussian within 16 float32 ULP of 1)."""
    import scipy.ndimage
    from gpgpu import ndimage
    x = np.random.default_rng(4).random((side, side), dtype=np.float32)
    a, out = ctx.array(x), ctx.empty(x.shape)
    rows = []
    for case, ours, theirs, room in (
            ("gaussian_filter sigma 2, resident", lambda: ndimage.gaussian_filter(a, 2.0, output=out),
             lambda: scipy.ndimage.gaussian_filter(x, 2.0), 16 * 2.0 ** -23),
            ("median_filter 3x3, resident", lambda: ndimage.median_filter(a, 3, output=out),
             lambda: scipy.ndimage.median_filter(x, 3), 0.0)):
        def gpu(ours=ours):
            ours()
            ctx.finish()

        m = interleaved({"gpu": timed(gpu), "scipy": timed(theirs)}, series, seconds)
        bad = np.count_nonzero(np.abs(out.numpy() - theirs()) > room)
        rows.append(dict(group="python", case=case, width=side, height=side, bytes=8 * side * side,
                         toolkit_s=m["gpu"], other_s=m["scipy"], other_is="scipy.ndimage",
                         mismatches=int(bad)))
    return rows


def photo_rgb(width, height):
    """skimage's astronaut tiled to width x height (RGB uint8), or random
    bytes where skimage is not installed."""
    try:
        import skimage.data
    except ImportError:
        progress("python: skimage is not installed: the filters' photo is random bytes")
        return np.random.default_rng(9).integers(0, 256, (height, width, 3), dtype=np.uint8)
    tile = skimage.data.astronaut()
    reps = (-(-height // tile.shape[0]), -(-width // tile.shape[1]), 1)
    return np.ascontiguousarray(np.tile(tile, reps)[:height, :width])


def photo_filter_rows(ctx, width, height, series, seconds):
    """gpgpu.ndimage's Gaussian (sigma 2) and 3 x 3 median of an RGB uint8
    photo, resident (into a kept output, waited for) and from NumPy to NumPy
    (upload, filter, read back into a new array), against scipy.ndimage on
    each channel (sigma 0 and size 1 along the channel axis) and PIL
    (GaussianBlur(2), MedianFilter(3), from and to NumPy arrays). Checked
    first: the Gaussian within 1 of SciPy's float64 result rounded, the
    median equal to SciPy's; PIL's median equal away from the edges, its
    Gaussian (box passes, not SciPy's weights) within 1 on average."""
    import scipy.ndimage
    from gpgpu import ndimage
    try:
        from PIL import Image, ImageFilter
    except ImportError:
        Image = None
        progress("python: PIL is not installed (apt-get install python3-pil): its rows are "
                 "left out")
    x = photo_rgb(width, height)
    a, out = ctx.array(x), ctx.empty(x.shape, dtype="uint8")
    picture = Image.fromarray(x) if Image is not None else None
    rows = []
    for name, ours, theirs, exact, pil in (
            ("gaussian_filter sigma 2", lambda a, out=None: ndimage.gaussian_filter(a, 2.0,
                                                                                   output=out),
             lambda x: scipy.ndimage.gaussian_filter(x, (2.0, 2.0, 0.0)), False,
             Image and ImageFilter.GaussianBlur(2)),
            ("median_filter 3x3", lambda a, out=None: ndimage.median_filter(a, 3, output=out),
             lambda x: scipy.ndimage.median_filter(x, (3, 3, 1)), True,
             Image and ImageFilter.MedianFilter(3))):
        results = {}

        def resident(ours=ours):
            ours(a, out)
            ctx.finish()

        def numpy_in_out(ours=ours):
            results["gpu"] = ours(ctx.array(x)).numpy()

        def scipy_call(theirs=theirs):
            results["scipy"] = theirs(x)

        contenders = {"resident": timed(resident), "numpy": timed(numpy_in_out),
                      "scipy": timed(scipy_call)}
        if pil:
            def pil_kept(pil=pil):
                results["pil kept"] = picture.filter(pil)

            def pil_in_out(pil=pil):
                results["pil"] = np.asarray(Image.fromarray(x).filter(pil))
            contenders.update({"pil kept": timed(pil_kept), "pil": timed(pil_in_out)})
        for contender in contenders.values():
            contender(1)
        got = out.numpy()
        if exact:
            want = theirs(x)
            bad = differing(got, want) + differing(results["gpu"], want)
        else:
            want = np.clip(np.round(theirs(x.astype(np.float64))), 0, 255)
            bad = sum(int(np.count_nonzero(np.abs(g.astype(np.int32) - want) > 1))
                      for g in (got, results["gpu"]))
        if pil:
            theirs_pil = results["pil"].astype(np.int32)
            if exact:
                pil_bad = differing(theirs_pil[1:-1, 1:-1], got[1:-1, 1:-1].astype(np.int32))
            else:
                pil_bad = int(np.abs(theirs_pil - got).mean() > 1.0) * got.size
            pil_bad += differing(np.asarray(results["pil kept"]), results["pil"])
        m = interleaved(contenders, series, seconds)
        row = dict(group="python", width=width, height=height, bytes=6 * width * height)
        rows += [dict(row, case="%s, RGB uint8, resident" % name, toolkit_s=m["resident"],
                      other_s=m["scipy"], other_is="scipy.ndimage", mismatches=bad),
                 dict(row, case="%s, RGB uint8, NumPy in and out" % name, toolkit_s=m["numpy"],
                      other_s=m["scipy"], other_is="scipy.ndimage", mismatches=bad)]
        if pil:
            # PIL's Gaussian is three box passes of about sigma 2, another filter.
            label = "PIL" if exact else "PIL (box passes, another kernel)"
            rows += [dict(row, case="%s, RGB uint8, resident vs PIL" % name,
                          toolkit_s=m["resident"], other_s=m["pil kept"], other_is=label,
                          mismatches=pil_bad),
                     dict(row, case="%s, RGB uint8, NumPy in and out vs PIL" % name,
                          toolkit_s=m["numpy"], other_s=m["pil"], other_is=label,
                          mismatches=pil_bad)]
    return rows


def philox_sample(seed, shape, texels):
    """What ctx.random gives at the texels of the index array `texels` of
    `shape` (H, W, 4), from python/tests/test_random.py's NumPy Philox4x32-10,
    or None where that file cannot be imported."""
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python",
                         "tests")
    sys.path.insert(0, tests)
    try:
        import test_random
    except ImportError:
        return None
    finally:
        sys.path.remove(tests)
    counters = np.zeros((texels.size, 4), np.uint32)
    counters[:, 0] = texels
    w = test_random.philox(counters, (seed & 0xFFFFFFFF, seed >> 32))[:, :shape[2]]
    return ((w >> np.uint32(8)).astype(np.float64) / 2.0 ** 24).astype(np.float32)


def random_rows(ctx, side, series, seconds):
    """side x side x 4 uniform float32 from ctx.random, resident (a new GPU
    array, waited for) and read back into a new NumPy array, against NumPy's
    Generator(Philox(seed)).random: the same generator, another counter
    scheme, so the values differ. Checked first: 4096 texels against the
    test suite's NumPy Philox (or, where it cannot be imported, the range
    and the mean), and NumPy's range and mean."""
    seed, shape = 12345, (side, side, 4)
    generator = np.random.Generator(np.random.Philox(seed))
    results = {}

    def resident():
        results["resident"] = ctx.random(shape, seed=seed)
        ctx.finish()

    def read_back():
        results["gpu"] = ctx.random(shape, seed=seed).numpy()

    def numpy():
        results["numpy"] = generator.random(shape, dtype=np.float32)

    contenders = {"resident": timed(resident), "back": timed(read_back), "numpy": timed(numpy)}
    for contender in contenders.values():
        contender(1)
    got = results["gpu"]
    texels = np.random.default_rng(10).choice(side * side, min(4096, side * side), replace=False)
    want = philox_sample(seed, shape, texels)
    if want is None:
        progress("python: python/tests/test_random.py cannot be imported: the random numbers "
                 "are checked by their range and mean")
    bad = 0
    for values in (got, results["resident"].numpy()):
        if want is not None:
            bad += differing(values.reshape(-1, 4)[texels], want)
        bad += int(np.count_nonzero((values < 0) | (values >= 1)))
        # The mean of n uniforms is within 6 standard deviations (1 / sqrt(12 n)) of 1/2.
        bad += int(abs(values.mean(dtype=np.float64) - 0.5) > 6 / np.sqrt(12 * values.size))
    theirs = results["numpy"]
    bad += int(np.count_nonzero((theirs < 0) | (theirs >= 1)))
    m = interleaved(contenders, series, seconds)
    row = dict(group="python", width=side, height=side, bytes=16 * side * side,
               numpy_s=m["numpy"], mismatches=bad)
    return [dict(row, case="random uniform float32 (H, W, 4), resident", toolkit_s=m["resident"]),
            dict(row, case="random uniform float32 (H, W, 4), read back", toolkit_s=m["back"])]


def histogram_row(ctx, side, series, seconds):
    """A 256-bin histogram of a resident side x side float32 array over
    [0, 1), its counts on the host, against np.histogram on the NumPy
    array; the counts must be equal."""
    import gpgpu
    x = np.random.default_rng(11).random((side, side), dtype=np.float32)
    a = ctx.array(x)
    results = {}

    def gpu():
        results["gpu"] = gpgpu.histogram(a, 256, (0.0, 1.0))[0]

    def numpy():
        results["numpy"] = np.histogram(x, 256, (0.0, 1.0))[0]

    gpu()
    numpy()
    bad = differing(results["gpu"], results["numpy"])
    m = interleaved({"gpu": timed(gpu), "numpy": timed(numpy)}, series, seconds)
    return dict(group="python", case="histogram 256 bins, resident", width=side, height=side,
                bytes=4 * side * side, toolkit_s=m["gpu"], numpy_s=m["numpy"], mismatches=bad)


def numpy_stencil(x):
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)), mode="edge")
    return np.float32(0.2) * ((((x + p[1:-1, :-2]) + p[1:-1, 2:]) + p[:-2, 1:-1]) + p[2:, 1:-1])


def stencil_row(ctx, side, steps, series, seconds):
    """`steps` stencil steps with the state on the GPU: one upload, the steps,
    one read-back; against the same steps in NumPy."""
    start = np.random.default_rng(1).uniform(0, 1, (side, side, 4)).astype(np.float32)
    kernel = ctx.kernel(STENCIL, inputs=("x",))
    u, v = ctx.empty(start.shape), ctx.empty(start.shape)
    out = np.empty_like(start)
    results = {}

    def gpu():
        u.set(start)
        kernel.iterate(steps, {"result": "x"}, x=u, out=v)
        v.read(out)

    def numpy():
        state = start
        for _ in range(steps):
            state = numpy_stencil(state)
        results["numpy"] = state

    m = interleaved({"gpu": timed(gpu), "numpy": timed(numpy)}, series, seconds)
    # An average of five values in [0, 1]: an earlier rounding difference
    # never grows, and a step adds five roundings of at most half an ulp of 1.
    bad = np.count_nonzero(np.abs(out - results["numpy"]) > steps * 5 * 2.0 ** -24)
    return dict(group="python", case="stencil x%d, state on GPU" % steps, width=side,
                height=side, bytes=32 * side * side * steps, toolkit_s=m["gpu"],
                numpy_s=m["numpy"], mismatches=int(bad))


class Peer:
    """One peer of bench/peers.py, serving its jobs in a process of its own:
    it is set up on a job (which it runs once, for its result) and then
    times n calls of it, in turn with this process's series. `available`
    is false when the peer cannot run here (it said why)."""

    def __init__(self, name, env):
        self.name, self.label, self.tag = name, PEERS[name], TAGS[name]
        self.process = subprocess.Popen([PYTHON, PEERS_PY, "serve", name], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        first = self.line()
        self.available = first.startswith("ready ")
        self.description = first.partition(" ")[2]
        if self.available:
            progress("peers: %s" % self.description)
        else:
            progress("peers: %s cannot run here (%s): its cells are left out"
                     % (self.label, self.description))
            self.close()

    def line(self):
        line = self.process.stdout.readline()
        if not line:
            fail("bench/peers.py serve %s ended early (status %s)"
                 % (self.name, self.process.wait()))
        return line.strip()

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.line()

    def setup(self, job, steps, inputs, folder):
        """The peer's result of one run of `job` on the .npy files `inputs`."""
        out = os.path.join(folder, "%s-%s.npy" % (job, self.name))
        answer = self.ask("setup %s %d %s %s" % (job, steps, out, " ".join(inputs)))
        if answer != "ok":
            fail("bench/peers.py serve %s: %r to the setup of %s" % (self.name, answer, job))
        return np.load(out)

    def calls(self):
        return lambda n: float(self.ask("time %d" % n))

    def close(self):
        """Ends the peer's process (closing its input ends it) and its pipes."""
        self.process.stdin.close()
        status = self.process.wait()
        self.process.stdout.close()
        if status != 0:
            fail("bench/peers.py serve %s failed (status %d)"
                 % (self.name, self.process.returncode))


def start_peers(env):
    return [Peer(name, env) for name in PEERS]


def exact(got, want):
    return differing(got, want)


def within(bound):
    """A check: how many floats of `got` are farther than `bound` from `want`."""
    def check(got, want):
        got = np.asarray(got)
        if got.shape != want.shape:
            return int(got.size)
        return int(np.count_nonzero(~(np.abs(got.astype(np.float64) - want) <= bound)))
    return check


def sum_check(a):
    """A sum's check: each channel within the GPU tree's log2(texels) + 2
    roundings of the sum of magnitudes (gpgpu-bench's rule for the sum). The
    arrays summed hold small integers, whose partial sums a float32 holds
    exactly while they stay below 2**24, so a sum that adds every texel
    once is exact, and one that misses or repeats an 8 x 8 block misses by
    more than the bound."""
    bound = (np.log2(a.size / 4) + 2) * 2.0 ** -24 * np.abs(a).astype(np.float64).sum(axis=(0, 1))
    return lambda got, want: within(bound)(got, want)


def peer_setup(peers, folder, job, steps, inputs, want, check):
    """Each available peer set up on `job`, its result checked against
    NumPy's `want` before anything is timed: one that differs fails the
    run. The peers' series, by name."""
    paths = []
    for i, data in enumerate(inputs):
        paths.append(os.path.join(folder, "%s-in%d.npy" % (job, i)))
        np.save(paths[-1], data)
    runs = {}
    for peer in peers:
        if peer.available:
            bad = check(peer.setup(job, steps, paths, folder), want)
            if bad:
                fail("mismatch: %s's %s differs from NumPy's in %d floats"
                     % (peer.label, job, bad))
            runs[peer.name] = peer.calls()
    return runs


def peer_row(peers, m, case, **row):
    """A row for each peer, its series "other" and its name ending the case
    (its cells left out when it cannot run here); the toolkit's and NumPy's
    cells from m's "gpgpu" and "numpy"."""
    row = dict(row, group="peers", toolkit_s=m["gpgpu"])
    if "numpy" in m:
        row["numpy_s"] = m["numpy"]
    return [dict(row, case="%s: %s" % (case, peer.tag), other_s=m.get(peer.name),
                 other_is=peer.label) for peer in peers]


def gray_scott_start(side):
    """u = 1, v = 0 with squares of u = 0.5, v = 0.25 (one across the
    wrapped corner, so that the edges take part), and 2 % noise on both."""
    rng = np.random.default_rng(5)
    u, v = np.ones((side, side)), np.zeros((side, side))
    r = max(1, side // 16)
    for i, j in ((side // 2, side // 2), (0, 0), (side // 4, 3 * side // 4)):
        block = np.ix_(np.arange(i - r, i + r) % side, np.arange(j - r, j + r) % side)
        u[block], v[block] = 0.5, 0.25
    u += 0.02 * rng.random((side, side))
    v += 0.02 * rng.random((side, side))
    return u.astype(np.float32), v.astype(np.float32)


def numpy_gray_scott(u, v, steps):
    """Gray-Scott in NumPy, the fastest whole-array form found here (np.roll
    on each field beat padded arrays with a halo, stacked fields and
    in-place arithmetic into kept arrays at 256 x 256)."""
    f32 = np.float32
    du, dv, feed, feed_kill = f32(DU), f32(DV), f32(FEED), f32(FEED + KILL)

    def lap(a):
        return (np.roll(a, 1, 1) + np.roll(a, -1, 1) + np.roll(a, 1, 0) + np.roll(a, -1, 0)
                - f32(4) * a)
    for _ in range(steps):
        uvv = u * v * v
        u, v = u + du * lap(u) - uvv + feed * (f32(1) - u), v + dv * lap(v) + uvv - feed_kill * v
    return u, v


def numpy_heat(u, steps):
    for _ in range(steps):
        p = np.pad(u, ((1, 1), (1, 1), (0, 0)), mode="edge")
        u = u + np.float32(0.2) * (p[1:-1, :-2] + p[1:-1, 2:] + p[:-2, 1:-1] + p[2:, 1:-1]
                                   - np.float32(4) * u)
    return u


def peer_saxpy_rows(ctx, peers, folder, side, series, seconds):
    """2 * x + y: from NumPy to NumPy with new device storage every call,
    the same into kept storage and a kept NumPy array, and the pass alone
    on data resident on the device, until it is done."""
    rng = np.random.default_rng(11)
    x = rng.random((side, side, 4), dtype=np.float32)
    y = rng.random((side, side, 4), dtype=np.float32)
    want = np.float32(2) * x + y
    saxpy = ctx.kernel(SAXPY, inputs=("x", "y"))
    size = dict(width=side, height=side, bytes=48 * side * side)
    rows = []

    progress("peers: 2*x+y at %dx%d, new arrays" % (side, side))
    runs = peer_setup(peers, folder, "new", 0, (x, y), want, exact)
    got = {}

    def new():
        got["gpgpu"] = saxpy(x=ctx.array(x), y=ctx.array(y)).numpy()

    def numpy_new():
        got["numpy"] = np.float32(2) * x + y
    new()
    bad = exact(got["gpgpu"], want)
    m = interleaved(dict(gpgpu=timed(new), numpy=timed(numpy_new), **runs), series, seconds)
    rows += peer_row(peers, m, case="2*x+y new arrays", mismatches=bad, **size)

    progress("peers: 2*x+y at %dx%d, kept arrays" % (side, side))
    runs = peer_setup(peers, folder, "kept", 0, (x, y), want, exact)
    xg, yg, rg = ctx.empty(x.shape), ctx.empty(x.shape), ctx.empty(x.shape)
    # Every kept result starts as zeros (as ctx.empty's arrays do), so that
    # a contender that writes nothing fails its check.
    out, mine = np.zeros_like(x), np.zeros_like(x)

    def kept():
        xg.set(x)
        yg.set(y)
        saxpy(x=xg, y=yg, out=rg)
        rg.read(out)

    def numpy_kept():
        np.multiply(x, np.float32(2), out=mine)
        np.add(mine, y, out=mine)
    kept()
    bad = exact(out, want)
    m = interleaved(dict(gpgpu=timed(kept), numpy=timed(numpy_kept), **runs), series, seconds)
    bad += exact(mine, want)
    rows += peer_row(peers, m, case="2*x+y kept arrays", mismatches=bad, **size)

    progress("peers: 2*x+y at %dx%d, resident" % (side, side))
    runs = peer_setup(peers, folder, "resident", 0, (x, y), want, exact)
    result = ctx.empty(x.shape)

    def resident():
        saxpy(x=xg, y=yg, out=result)
        ctx.finish()
    resident()
    bad = exact(result.numpy(), want)
    m = interleaved(dict(gpgpu=timed(resident), **runs), series, seconds)
    rows += peer_row(peers, m, case="2*x+y resident", mismatches=bad, **size)
    return rows


def peer_heat_rows(ctx, peers, folder, side, steps, series, seconds):
    """Heat steps from the state in NumPy to the result in NumPy."""
    progress("peers: heat, %d steps at %dx%d" % (steps, side, side))
    start = np.random.default_rng(12).random((side, side, 4), dtype=np.float32)
    want = numpy_heat(start, steps)
    # A step is an average with weights of 0.2 (the centre's too:
    # c + 0.2 * (n - 4c)), so an earlier difference never grows; a step adds
    # at most six roundings of values below 4, each at most 2**-23.
    check = within(steps * 6 * 2.0 ** -23)
    runs = peer_setup(peers, folder, "heat", steps, (start,), want, check)
    heat = ctx.kernel(HEAT, inputs=("u",))
    ug, vg = ctx.empty(start.shape), ctx.empty(start.shape)
    out = np.zeros_like(start)

    def gpgpu():
        ug.set(start)
        heat.iterate(steps, {"result": "u"}, u=ug, out=vg)
        vg.read(out)

    def numpy():
        numpy_heat(start, steps)
    gpgpu()
    bad = check(out, want)
    m = interleaved(dict(gpgpu=timed(gpgpu), numpy=timed(numpy), **runs), series, seconds)
    return peer_row(peers, m, case="heat x%d up+back" % steps, mismatches=bad, width=side,
                    height=side, bytes=32 * side * side * steps)


def peer_sum_rows(ctx, peers, folder, side, series, seconds):
    """The sum of each channel of a resident array, to the host; and one
    element-wise pass over it into a kept output, the least a reduction
    that reads the array once can cost."""
    progress("peers: sum at %dx%d" % (side, side))
    a = np.random.default_rng(13).integers(0, 4, (side, side, 4)).astype(np.float32)
    want = a.astype(np.float64).sum(axis=(0, 1))
    check = sum_check(a)
    runs = peer_setup(peers, folder, "sum", 0, (a,), want, check)
    ag, kept = ctx.array(a), ctx.empty(a.shape)
    add = ctx.kernel(ADD, inputs=("x",))
    sums = {}

    def gpgpu():
        sums["gpgpu"] = ctx.sum(ag)

    def numpy():
        # The fastest NumPy form found for (H, W, 4): rows first, then
        # columns (a.sum(axis=(0, 1)) was 20 times slower here).
        sums["numpy"] = a.sum(axis=0).sum(axis=0)

    def one_pass():
        add(x=ag, out=kept)
        ctx.finish()
    gpgpu()
    one_pass()
    bad = check(sums["gpgpu"], want) + exact(kept.numpy(), a + np.float32(0.5))
    m = interleaved(dict(gpgpu=timed(gpgpu), numpy=timed(numpy), one_pass=timed(one_pass),
                         **runs), series, seconds)
    bad += check(sums["numpy"], want)
    size = dict(width=side, height=side, bytes=16 * side * side)
    return peer_row(peers, m, case="sum to host", mismatches=bad, **size) + [
        dict(group="peers", case="sum to host: one pass", toolkit_s=m["gpgpu"],
             numpy_s=m["numpy"], other_s=m["one_pass"],
             other_is="one element-wise pass, kept output", mismatches=bad, **size)]


def peer_call_rows(ctx, peers, folder, series, seconds):
    """A 2 x 1 pass and its read-back, a call."""
    progress("peers: a 2x1 pass read back")
    x = np.random.default_rng(14).random((1, 2, 4), dtype=np.float32)
    want = x + np.float32(0.5)
    runs = peer_setup(peers, folder, "call", 0, (x,), want, exact)
    add = ctx.kernel(ADD, inputs=("x",))
    xg, rg, out = ctx.array(x), ctx.empty(x.shape), np.zeros_like(x)

    def gpgpu():
        add(x=xg, out=rg)
        rg.read(out)
    gpgpu()
    bad = exact(out, want)
    m = interleaved(dict(gpgpu=timed(gpgpu), **runs), series, seconds)
    return peer_row(peers, m, case="pass and read", mismatches=bad, width=2, height=1,
                    bytes=32 * 2)


def peer_gray_scott_rows(ctx, peers, folder, side, steps, series, seconds):
    """Gray-Scott from its state in NumPy to its state in NumPy: the module
    and the peers with u and v in the two channels of one array, NumPy with
    one array a field."""
    progress("peers: Gray-Scott, %d steps at %dx%d" % (steps, side, side))
    u, v = gray_scott_start(side)
    want = np.stack(numpy_gray_scott(u, v, steps), axis=-1)
    # The patterns amplify rounding differences: float32 and float64 NumPy
    # differ by about 1e-5 after 2000 steps at 256 x 256, while clamped
    # edges instead of wrapped ones differ by 0.0035 after 10 steps at 64 x 64.
    check = within(2.0 ** -12)
    runs = peer_setup(peers, folder, "grayscott", steps, (np.stack((u, v), axis=-1),), want,
                      check)
    state = np.stack((u, v), axis=-1).astype(np.float32)  # (H, W, 2)
    gray_scott = ctx.kernel(GRAY_SCOTT, inputs=("s",), prelude=GRAY_SCOTT_PRELUDE)
    sg, tg = ctx.empty(state.shape, edge="wrap"), ctx.empty(state.shape, edge="wrap")
    out = np.zeros_like(state)

    def gpgpu():
        sg.set(state)
        gray_scott.iterate(steps, {"result": "s"}, s=sg, out=tg)
        tg.read(out)

    def numpy():
        numpy_gray_scott(u, v, steps)
    gpgpu()
    bad = check(out, want)
    m = interleaved(dict(gpgpu=timed(gpgpu), numpy=timed(numpy), **runs), series, seconds)
    return peer_row(peers, m, case="Gray-Scott x%d" % steps, mismatches=bad, width=side,
                    height=side, bytes=32 * side * side * steps)


def peer_rows(ctx, peers, folder, smoke, series, seconds):
    """The module, each peer and NumPy on the same jobs, each checked against
    NumPy before its series; the series of a job in turn. Each job's arrays
    go with its function."""
    big, heat, gray_scott = (64, (64, 10), (64, 10)) if smoke else (2048, (1024, 100),
                                                                    (256, 2000))
    return (peer_saxpy_rows(ctx, peers, folder, big, series, seconds) +
            peer_heat_rows(ctx, peers, folder, *heat, series, seconds) +
            peer_sum_rows(ctx, peers, folder, big, series, seconds) +
            peer_call_rows(ctx, peers, folder, series, seconds) +
            peer_gray_scott_rows(ctx, peers, folder, *gray_scott, series, seconds))


# --- Small grids iterated many times, and the heat a user writes in NumPy ---
#
# Gray-Scott and a Jacobi solve at 128 x 128 and 256 x 256, each run in a
# process of its own with the default context (whose threads the first
# array settles) and with llvmpipe's own count (a thread a core), against
# NumPy's whole-array loop in this process; and 100 heat steps on a scalar
# (H, W) field with wrapped edges against the np.roll loop a user writes,
# beside the (H, W, 4) field against np.pad's. Every result is checked
# against NumPy's before anything is timed.

# A Jacobi solve of Laplace's equation: the edges hold their values, every
# other texel becomes the mean of its four neighbours.
JACOBI = (" vec2 dx = vec2(sScale.x, 0.0), dy = vec2(0.0, sScale.y);\n"
          " bool edge = location.x < sScale.x || location.y < sScale.y\n"
          "     || location.x > 1.0 - sScale.x || location.y > 1.0 - sScale.y;\n"
          " gl_FragColor = edge ? texture2D(s, location) : 0.25 * (((texture2D(s, location - dx)\n"
          "     + texture2D(s, location + dx)) + texture2D(s, location - dy))\n"
          "     + texture2D(s, location + dy));\n")
# The same steps on a one-channel field named s (its texels read as (v, 0, 0, 1)).
HEAT_SCALAR = re.sub(r"\bu(?=\b|Scale)", "s", HEAT)

# One iterated run: argv = state.npy, steps, result.npy, threads ("default"
# or a count), edge, body, prelude. The warm-up on an array of the state's
# size settles the default context's threads and builds the kernel before
# the clock; prints the seconds of upload, steps and read-back.
ITERATE_JOB = """
import sys, time
import numpy as np
import gpgpu
state, steps, threads, edge = np.load(sys.argv[1]), int(sys.argv[2]), sys.argv[4], sys.argv[5]
ctx = gpgpu.Context() if threads == "default" else gpgpu.Context(threads=int(threads))
k = ctx.kernel(sys.argv[6], inputs=("s",), prelude=sys.argv[7])
k.iterate(2, {"result": "s"}, s=ctx.array(state, edge=edge))
start = time.perf_counter()
result = k.iterate(steps, {"result": "s"}, s=ctx.array(state, edge=edge)).numpy()
seconds = time.perf_counter() - start
np.save(sys.argv[3], result)
print(seconds, ctx.threads)
"""


def numpy_jacobi(u, steps):
    quarter = np.float32(0.25)
    for _ in range(steps):
        v = u.copy()
        v[1:-1, 1:-1] = quarter * (((u[1:-1, :-2] + u[1:-1, 2:]) + u[:-2, 1:-1]) + u[2:, 1:-1])
        u = v
    return u


def numpy_heat_roll(u, steps):
    """The heat steps on a scalar field as a user writes them in NumPy:
    np.roll for the neighbours, so the edges wrap."""
    f = np.float32(0.2)
    for _ in range(steps):
        u = u + f * (np.roll(u, 1, 1) + np.roll(u, -1, 1) + np.roll(u, 1, 0) + np.roll(u, -1, 0)
                     - np.float32(4) * u)
    return u


def iterate_job(folder, name, state, steps, threads, edge, body, prelude, env):
    """(seconds, threads it drew with, result) of one ITERATE_JOB process."""
    source = os.path.join(folder, name + ".npy")
    np.save(source, state)
    out = os.path.join(folder, name + "-%s-result.npy" % threads)
    result = subprocess.run([PYTHON, "-c", ITERATE_JOB, source, str(steps), out, str(threads),
                             edge, body, prelude], capture_output=True, text=True, env=env)
    if result.returncode != 0:
        fail("the %s run failed: %s" % (name, result.stderr.strip()))
    seconds, drew = result.stdout.split()
    return float(seconds), drew, np.load(out)


def small_grid_rows(folder, sides, steps, rounds, env):
    """Gray-Scott and Jacobi at each side, the default context against
    llvmpipe's own count and NumPy, in turn, after a checked warm-up run."""
    env = {k: v for k, v in env.items() if k != "LP_NUM_THREADS"}
    cores = os.cpu_count() or 1
    rows = []
    for side in sides:
        u, v = gray_scott_start(side)
        laplace = np.zeros((side, side), np.float32)
        laplace[0] = 1
        jobs = [("Gray-Scott", np.stack((u, v), axis=-1), "wrap", GRAY_SCOTT, GRAY_SCOTT_PRELUDE,
                 lambda: np.stack(numpy_gray_scott(u, v, steps), axis=-1), within(2.0 ** -12)),
                # A mean of four values in [0, 1] keeps an earlier rounding
                # difference from growing; a step adds four roundings.
                ("Jacobi", laplace, "clamp", JACOBI, "", lambda: numpy_jacobi(laplace, steps),
                 within(steps * 4 * 2.0 ** -24))]
        for name, state, edge, body, prelude, numpy, check in jobs:
            progress("python: %s x%d at %dx%d, the default context against %d threads and "
                     "NumPy" % (name, steps, side, side, cores))
            want = numpy()
            tag = "%s-%d" % (name.lower(), side)
            _, drew, got = iterate_job(folder, tag, state, steps, "default", edge, body, prelude,
                                       env)
            bad = check(got, want)
            _, _, own = iterate_job(folder, tag, state, steps, cores, edge, body, prelude, env)
            bad += differing(own, got)  # the same to the bit whatever the threads
            times = {"default": [], "own": [], "numpy": []}
            for _ in range(rounds):
                times["default"].append(iterate_job(folder, tag, state, steps, "default", edge,
                                                    body, prelude, env)[0])
                times["own"].append(iterate_job(folder, tag, state, steps, cores, edge, body,
                                                prelude, env)[0])
                begin = time.perf_counter()
                numpy()
                times["numpy"].append(time.perf_counter() - begin)
            m = {key: statistics.median(value) for key, value in times.items()}
            rows.append(dict(group="python", case="%s x%d, default context (%s threads)"
                             % (name, steps, drew), width=side, height=side,
                             bytes=state.nbytes * 2 * steps, toolkit_s=m["default"],
                             numpy_s=m["numpy"], other_s=m["own"],
                             other_is="llvmpipe's threads, one a core", mismatches=int(bad)))
    return rows


def heat_against_user_numpy_rows(ctx, side, steps, series, seconds):
    """100 heat steps from NumPy to NumPy on a scalar (H, W) field with
    wrapped edges, against the np.roll loop on the same field; and on an
    (H, W, 4) field with clamped edges against np.pad's, as the peers' rows."""
    progress("python: heat x%d at %dx%d, (H, W) against np.roll and (H, W, 4) against np.pad"
             % (steps, side, side))
    rows = []
    rng = np.random.default_rng(12)
    cases = [("(H, W), wrapped, vs the np.roll loop", rng.random((side, side), np.float32),
              "wrap", HEAT_SCALAR, numpy_heat_roll),
             ("(H, W, 4), clamped, vs the np.pad loop", rng.random((side, side, 4), np.float32),
              "clamp", HEAT, numpy_heat)]
    for label, start, edge, body, numpy_steps in cases:
        name = "s" if body is HEAT_SCALAR else "u"
        want = numpy_steps(start, steps)
        kernel = ctx.kernel(body, inputs=(name,))
        ug = ctx.empty(start.shape, edge=edge)
        vg = ctx.empty(start.shape, edge=edge)
        out = np.zeros_like(start)

        def gpgpu(kernel=kernel, ug=ug, vg=vg, out=out, start=start, name=name):
            ug.set(start)
            kernel.iterate(steps, {"result": name}, out=vg, **{name: ug})
            vg.read(out)

        def numpy(start=start, numpy_steps=numpy_steps):
            numpy_steps(start, steps)
        gpgpu()
        # As the peers' heat: a step adds at most six roundings below 4.
        bad = within(steps * 6 * 2.0 ** -23)(out, want)
        m = interleaved(dict(gpgpu=timed(gpgpu), numpy=timed(numpy)), series, seconds)
        rows.append(dict(group="python", case="heat x%d up+back, %s" % (steps, label),
                         width=side, height=side, bytes=start.nbytes * 2 * steps,
                         toolkit_s=m["gpgpu"], numpy_s=m["numpy"], mismatches=int(bad)))
    return rows

# --- end of the small grids' block ---


def split(side, parts):
    return (side // parts,) * (parts - 1) + (side - side // parts * (parts - 1),)


def heat_chunks(side, workers):
    """One chunk a worker: the whole array, two bands of rows, or 2 x 2 blocks."""
    return split(side, 2 if workers >= 2 else 1), split(side, 2 if workers >= 4 else 1)


def halo_share(chunks, rounds, reach):
    """The texels the halos add to the work, as a fraction of the array's
    own: each round, every chunk also computes `count * reach` texels on each
    side that has a neighbouring chunk (none past the array's clamped edge)."""
    own = extra = 0
    rows, cols = sum(chunks[0]), sum(chunks[1])
    for count in rounds:
        depth = count * reach

        def grown(sides):
            return sum(c + depth * ((i > 0) + (i < len(sides) - 1)) for i, c in enumerate(sides))
        own += count * rows * cols
        extra += count * (grown(chunks[0]) * grown(chunks[1]) - rows * cols)
    return extra / own


def on_workers(da, client, start, chunks):
    """`start` as a Dask array of `chunks` whose blocks already live on the
    workers, one on each in turn (a from_array would leave them all on the
    worker that got the whole array)."""
    workers = sorted(client.scheduler_info()["workers"])
    rows, cols = np.cumsum((0,) + chunks[0]), np.cumsum((0,) + chunks[1])
    grid = []
    for i in range(len(chunks[0])):
        line = []
        for j in range(len(chunks[1])):
            block = np.ascontiguousarray(start[rows[i]:rows[i + 1], cols[j]:cols[j + 1]])
            worker = workers[(i * len(chunks[1]) + j) % len(workers)]
            future = client.scatter(block, workers=[worker])
            line.append(da.from_delayed(future, block.shape, dtype=np.float32))
        grid.append(da.concatenate(line, axis=1))
    return da.concatenate(grid, axis=0)


def heat_rows(folder, side, steps, worker_counts, rounds, env):
    """The heat run in one process at each total of llvmpipe threads, and on a
    LocalCluster of each size, all in turn, round by round. The Dask run goes
    from the state on the workers to the result on the workers (persisted),
    as the one process goes from its NumPy array to its NumPy array; its
    result must equal the one process's bit for bit."""
    import dask.array as da
    import distributed
    import gpgpu.dask as gd

    start = np.random.default_rng(7).random((side, side, 4), dtype=np.float32)
    state = os.path.join(folder, "heat.npy")
    np.save(state, start)
    kept = os.path.join(folder, "heat-result.npy")
    cores = os.cpu_count() or 1
    threads = {n: max(1, cores // n) for n in worker_counts}

    def single(total, keep):
        args = [PYTHON, "-c", HEAT_PROCESS, state, str(steps)] + ([kept] if keep else [])
        result = subprocess.run(args, env=dict(env, LP_NUM_THREADS=str(total)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0:
            fail("the heat run in one process failed: " + result.stderr.decode().strip())
        return float(result.stdout.decode().split()[-1])

    runs = itertools.count()

    def on_dask(n):
        client, x = clusters[n][1:3]
        begin = time.perf_counter()
        # Every run a graph of keys of its own, through a pass-through task on
        # each chunk: Dask would answer a graph it has seen with the results
        # it still holds, computing nothing.
        x = x.map_blocks(lambda block: block, name="heat-start-%d" % next(runs),
                         dtype=np.float32, meta=np.empty((0, 0, 0), np.float32))
        with client.as_current():
            result = client.persist(gd.iterate(HEAT, {"u": x}, passes=steps, reach=1))
            distributed.wait(result)
        return time.perf_counter() - begin, result

    # Each cluster next to the one process with as many threads in all.
    order = [("one", cores)]
    for n in worker_counts:
        order += [("one", n * threads[n]), ("dask", n)]
    order = list(dict.fromkeys(order))
    # Each cluster's scheduler serves HTTP on a port of its own, which Dask
    # finds after warning that the first choice is taken.
    warnings.filterwarnings("ignore", message="Port .* is already in use")
    clusters = {}
    try:
        for n in worker_counts:
            progress("heat: a LocalCluster of %d worker%s, %d llvmpipe threads each"
                     % (n, "s" * (n > 1), threads[n]))
            cluster = distributed.LocalCluster(
                n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                scheduler_port=0, silence_logs=logging.ERROR,
                env=dict(LP_NUM_THREADS=str(threads[n]), PYTHONPATH=env["PYTHONPATH"]))
            client = distributed.Client(cluster, set_as_default=False)
            clusters[n] = (cluster, client, None)
            x = on_workers(da, client, start, heat_chunks(side, n))
            clusters[n] = (cluster, client, x)
            on_dask(n)  # each worker's context and compiled kernel, untimed
        times = {key: [] for key in order}
        results = {}
        for r in range(rounds):
            progress("heat: %dx%d, %d steps, round %d of %d" % (side, side, steps, r + 1, rounds))
            for kind, n in order:
                if kind == "one":
                    times[(kind, n)].append(single(n, keep=r == 0 and n == cores))
                else:
                    seconds, results[n] = on_dask(n)
                    times[(kind, n)].append(seconds)
        want = np.load(kept)
        med = {key: statistics.median(v) for key, v in times.items()}
        rows = [dict(group="dask", case="heat x%d, one process" % steps, width=side,
                     height=side, bytes=32 * side * side * steps, toolkit_s=med[("one", cores)],
                     mismatches=0)]
        for n in worker_counts:
            client, x = clusters[n][1:3]
            got = client.compute(results[n]).result()
            chunks = x.chunks[:2]
            share = halo_share(chunks, gd.rounds(steps, 1, chunks), 1)
            total = n * threads[n]
            rows.append(dict(group="dask", case="Dask %dx%d threads, halo %.2g%%"
                             % (n, threads[n], 100 * share), width=side, height=side,
                             bytes=32 * side * side * steps, toolkit_s=med[("dask", n)],
                             other_s=med[("one", total)],
                             other_is="one process, %d threads" % total,
                             mismatches=differing(got, want)))
        return rows
    finally:
        for cluster, client, _ in clusters.values():
            client.close()
            cluster.close()


def sanitizer_runtimes(build):
    """The sanitizer runtimes that a module of a build made with them needs
    loaded before anything else (python3 itself is built without), or None."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = f.read()
    if not re.search(r"^GPGPU_SANITIZE:BOOL=(ON|1|TRUE|YES)$", cache, re.M | re.I):
        return None
    compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
    return ":".join(subprocess.run([compiler, "-print-file-name=lib%s.so" % runtime],
                                   capture_output=True, text=True, check=True).stdout.strip()
                    for runtime in ("asan", "ubsan"))


def write_raw(path, rows, meta):
    """The rows in gpgpu-bench's CSV form, after its "# key: value" lines."""
    with open(path, "w", newline="") as f:
        for key, value in meta.items():
            f.write("# %s: %s\n" % (key, value))
        writer = csv.DictWriter(f, COLUMNS)
        writer.writeheader()
        for row in rows:
            writer.writerow({k: ("%.9g" % v if isinstance(v, float) else v)
                             for k, v in row.items()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--raw", required=True, help="where to write the rows (CSV)")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, once: proves it works")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtimes = sanitizer_runtimes(build)
    if runtimes and os.environ.get("LD_PRELOAD") != runtimes:
        # Started again with them first, as the module's own tests run; this
        # process tree's children (workers, gpgpu-bench) inherit them. CPython
        # keeps objects to its end on purpose, so leaks are not looked for.
        env = dict(os.environ, LD_PRELOAD=runtimes, ASAN_OPTIONS="detect_leaks=0",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    # The module as built; worker and child processes find it the same way.
    modules = os.path.join(build, "python")
    sys.path.insert(0, modules)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [modules] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    os.environ["PYTHONPATH"] = env["PYTHONPATH"]
    import gpgpu

    smoke = args.smoke
    series, seconds = (1, 0) if smoke else (SERIES, SERIES_SECONDS)
    rows, peer_results = [], []
    folder = tempfile.mkdtemp(prefix="gpgpu-bench-python-")
    peers = []
    try:
        # llvmpipe's own count, as the peers draw with: the first arrays here
        # are 2 x 1, which would settle an adaptive context at none. The
        # default context has rows of its own (small_grid_rows).
        small_rows = []
        with gpgpu.Context(threads=os.cpu_count()) as ctx:
            progress("python: the cost of a call, against the C++ kernel object")
            rows += call_rows(ctx, os.path.join(build, "bench", "gpgpu-bench"), series, seconds)
            side = 64 if smoke else 2048
            progress("python: 2*x+y at %dx%d from NumPy to NumPy" % (side, side))
            rows += saxpy_rows(ctx, side, series, seconds)
            progress("python: a six-operation expression at %dx%d, resident" % (side, side))
            rows += expression_rows(ctx, side, series, seconds)
            side, steps = (64, 10) if smoke else (1024, 100)
            progress("python: stencil, %d steps at %dx%d" % (steps, side, side))
            rows.append(stencil_row(ctx, side, steps, series, seconds))
            side = 64 if smoke else 2048
            progress("python: gpgpu.ndimage against scipy.ndimage at %dx%d" % (side, side))
            rows += ndimage_rows(ctx, side, series, seconds)
            width, height = (64, 48) if smoke else (1920, 1080)
            progress("python: gpgpu.ndimage against scipy.ndimage and PIL on a %dx%d RGB "
                     "uint8 photo" % (width, height))
            rows += photo_filter_rows(ctx, width, height, series, seconds)
            progress("python: ctx.random, %dx%dx4 float32, against NumPy's Philox"
                     % (side, side))
            rows += random_rows(ctx, side, series, seconds)
            progress("python: a 256-bin histogram at %dx%d against np.histogram" % (side, side))
            rows.append(histogram_row(ctx, side, series, seconds))
            width, height = (64, 48) if smoke else (1920, 1080)
            progress("formats: 3x3 box blur of a %dx%d RGB uint8 photo" % (width, height))
            rows.append(format_rows.blur_row(ctx, width, height, series, seconds, interleaved,
                                             timed))
            peers = start_peers(env)
            peer_results = peer_rows(ctx, peers, folder, smoke, series, seconds)
            side, steps = (64, 10) if smoke else (1024, 100)
            small_rows += heat_against_user_numpy_rows(ctx, side, steps, series, seconds)
            for peer in peers:
                peer.close()
        side = 64 if smoke else 2048
        progress("python: 2*x+y at %dx%d as whole processes" % (side, side))
        mine, theirs = process_rows(side, 1 if smoke else PAIRS, env, peers)
        rows += mine + peer_results + theirs
        side, steps = (64, 10) if smoke else (4096, 100)
        rows += heat_rows(folder, side, steps, (1, 2) if smoke else (1, 2, 4),
                          1 if smoke else HEAT_ROUNDS, env)
        side, steps = (64, 4) if smoke else (2048, 100)
        progress("formats: heat x%d at %dx%d, one channel against four, as processes"
                 % (steps, side, side))
        rows += format_rows.heat_rows(side, steps, 1 if smoke else PAIRS, env, folder)
        steps = 10 if smoke else 2000
        for side in (64,) if smoke else (128, 256):
            progress("formats: Gray-Scott x%d at %dx%d with the threads for its size"
                     % (steps, side, side))
            u, v = gray_scott_start(side)
            rows.append(format_rows.threads_row(side, steps, 1 if smoke else PAIRS, env, folder,
                                                GRAY_SCOTT, GRAY_SCOTT_PRELUDE,
                                                np.stack((u, v), axis=-1).astype(np.float32)))
        progress("formats: a 2x1 pass read back with the threads for its size")
        rows.append(format_rows.call_threads_row(100 if smoke else 5000, 1 if smoke else PAIRS,
                                                 env, ADD))
        rows += small_rows + small_grid_rows(folder, (64,) if smoke else (128, 256),
                                             10 if smoke else 2000, 1 if smoke else PAIRS, env)
    finally:
        for peer in peers:
            if peer.process.poll() is None:
                peer.process.kill()
        shutil.rmtree(folder, ignore_errors=True)
    for row in rows:
        if row["mismatches"]:
            progress("%s %dx%d: %d floats differ from the reference"
                     % (row["case"], row["width"], row["height"], row["mismatches"]))
    write_raw(args.raw, rows, {peer.name: peer.description for peer in peers if peer.available})
    if any(row["mismatches"] for row in rows):
        fail("mismatch: the GPU results differ from the references")


if __name__ == "__main__":
    main()
