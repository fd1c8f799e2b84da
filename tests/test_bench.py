"""The benchmark through its README command, scripts/bench.sh, in smoke mode:
it finishes, writes the CSV with every column and group and a PNG, and its
correctness check can fail the run. Its peers, real moderngl and PyOpenCL on
real pocl, each pass their check against NumPy and fill their cells; a
peer's result that differs fails the run, and a peer that cannot run leaves
its cells out. No timing is asserted."""

import contextlib
import csv
import importlib.util
import io
import math
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

BENCH_SH = os.path.join(os.environ["SOURCE_DIR"], "scripts", "bench.sh")
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "bench"))
import python_rows  # noqa: E402  (the rows' own code, for its peers)
COLUMNS = ["group", "case", "width", "height", "texels", "toolkit_ms", "first_pass_ms",
           "gpu_pass_ms", "one_core_ms", "all_cores_ms", "numpy_ms", "other_ms", "other_is",
           "toolkit_gb_per_s", "one_core_gb_per_s", "all_cores_gb_per_s", "numpy_gb_per_s",
           "memcpy_gb_per_s", "of_memcpy", "x_one_core", "x_all_cores", "x_numpy", "x_other",
           "upload_gb_per_s", "read_back_gb_per_s", "toolkit_mib", "numpy_mib", "other_mib",
           "mismatches"]
# What each group must carry, beside the toolkit's own time.
FILLED = {
    "kernel": ["first_pass_ms", "one_core_ms", "all_cores_ms", "numpy_ms", "toolkit_gb_per_s",
               "numpy_gb_per_s", "of_memcpy", "x_one_core", "x_all_cores", "x_numpy",
               "upload_gb_per_s", "read_back_gb_per_s"],
    "overhead": ["other_ms", "x_other"],
    "start-up": ["other_ms", "x_other"],
    "job": ["numpy_ms", "x_numpy", "other_ms", "x_other", "toolkit_mib", "numpy_mib"],
    "api": ["other_ms", "x_other"],
}
CORES = os.cpu_count()
# The rows of the kernel object's features, the sum, the Python module and
# Dask, in their order: each with what it carries beside the toolkit's own
# time, and what its "other" is.
NEW_ROWS = [
    (("feature", "two outputs in one pass", "64", "64"), ["other_ms", "x_other"],
     "two single-output passes"),
    (("feature", "parameter changed each call", "2", "1"), ["other_ms", "x_other"],
     "the same value each call"),
    (("feature", "parameter changed each call", "64", "64"), ["other_ms", "x_other"],
     "the same value each call"),
    (("reduce", "sum", "64", "64"),
     ["one_core_ms", "all_cores_ms", "numpy_ms", "other_ms", "x_one_core", "x_all_cores",
      "x_numpy", "x_other", "read_back_gb_per_s"], "one element-wise pass"),
    (("python", "call, out= and read(out)", "2", "1"), ["other_ms", "x_other"],
     "C++ gpgpu::Kernel"),
    (("python", "call, k(x=x).numpy()", "2", "1"), ["other_ms", "x_other"], "C++ gpgpu::Kernel"),
    (("python", "2*x+y, new GPU arrays", "64", "64"), ["numpy_ms", "x_numpy"], ""),
    (("python", "2*x+y, GPU arrays kept", "64", "64"), ["numpy_ms", "x_numpy"], ""),
    (("python", "a*b+c*0.5-sqrt(a), expression", "64", "64"),
     ["numpy_ms", "x_numpy", "other_ms", "x_other"], "the same hand-written kernel"),
] + ([
    # numexpr's row where python3-numexpr is installed.
    (("python", "a*b+c*0.5-sqrt(a), expression vs numexpr", "64", "64"),
     ["numpy_ms", "x_numpy", "other_ms", "x_other"], "numexpr"),
] if importlib.util.find_spec("numexpr") else []) + [
    (("python", "new expression, first call (builds)", "64", "64"), ["other_ms", "x_other"],
     "the same expression, cached"),
    (("python", "stencil x10, state on GPU", "64", "64"), ["numpy_ms", "x_numpy"], ""),
    (("python", "gaussian_filter sigma 2, resident", "64", "64"), ["other_ms", "x_other"],
     "scipy.ndimage"),
    (("python", "median_filter 3x3, resident", "64", "64"), ["other_ms", "x_other"],
     "scipy.ndimage"),
] + [
    # The photo's filters against scipy.ndimage, and against PIL where installed.
    (("python", "%s, RGB uint8, %s" % (name, form), "64", "48"), ["other_ms", "x_other"], other)
    for name, pil in (("gaussian_filter sigma 2", "PIL (box passes, another kernel)"),
                      ("median_filter 3x3", "PIL"))
    for form, other in [("resident", "scipy.ndimage"), ("NumPy in and out", "scipy.ndimage")] + (
        [("resident vs PIL", pil), ("NumPy in and out vs PIL", pil)]
        if importlib.util.find_spec("PIL") else [])
] + [
    (("python", "random uniform float32 (H, W, 4), resident", "64", "64"),
     ["numpy_ms", "x_numpy"], ""),
    (("python", "random uniform float32 (H, W, 4), read back", "64", "64"),
     ["numpy_ms", "x_numpy"], ""),
    (("python", "histogram 256 bins, resident", "64", "64"), ["numpy_ms", "x_numpy"], ""),
    (("formats", "3x3 box blur, RGB uint8, NumPy in and out", "64", "48"),
     ["numpy_ms", "x_numpy"], ""),
    (("python", "2*x+y, whole process", "64", "64"),
     ["numpy_ms", "x_numpy", "toolkit_mib", "numpy_mib"], ""),
] + [
    # Each peer's rows, case by case: its time filled means that it ran and
    # that its result passed the check against NumPy.
    (("peers", "%s: %s" % (case, tag), width, height), ["other_ms", "x_other"] + more, label)
    for case, width, height, more in [
        ("2*x+y new arrays", "64", "64", ["numpy_ms", "x_numpy"]),
        ("2*x+y kept arrays", "64", "64", ["numpy_ms", "x_numpy"]),
        ("2*x+y resident", "64", "64", []),
        ("heat x10 up+back", "64", "64", ["numpy_ms", "x_numpy"]),
        ("sum to host", "64", "64", ["numpy_ms", "x_numpy"]),
        ("pass and read", "2", "1", []),
        ("Gray-Scott x10", "64", "64", ["numpy_ms", "x_numpy"]),
        ("2*x+y process", "64", "64",
         ["numpy_ms", "x_numpy", "toolkit_mib", "numpy_mib", "other_mib"])]
    for tag, label in (("moderngl", "moderngl"), ("PyOpenCL", "PyOpenCL on pocl"))
]
# The sum's reference, after the peers' sums: one element-wise pass.
SUM_REFERENCE = (("peers", "sum to host: one pass", "64", "64"),
                 ["numpy_ms", "x_numpy", "other_ms", "x_other"],
                 "one element-wise pass, kept output")
NEW_ROWS.insert(NEW_ROWS.index(next(r for r in NEW_ROWS if r[0][1] == "sum to host: PyOpenCL"))
                + 1, SUM_REFERENCE)
NEW_ROWS += [
    (("dask", "heat x10, one process", "64", "64"), [], ""),
    # Two chunks of 32 rows, 10 steps in rounds of 4, 4 and 2 passes.
    (("dask", "Dask 1x%d threads, halo 0%%" % CORES, "64", "64"), ["other_ms", "x_other"],
     "one process, %d threads" % CORES),
    (("dask", "Dask 2x%d threads, halo 11%%" % (CORES // 2), "64", "64"),
     ["other_ms", "x_other"], "one process, %d threads" % (CORES // 2 * 2)),
    # A one-channel field against the same packed in four, as processes.
    (("formats", "heat x4, (H, W) against (H, W, 4)", "64", "64"),
     ["numpy_ms", "x_numpy", "other_ms", "x_other", "toolkit_mib", "numpy_mib", "other_mib"],
     "the field packed as (H, W, 4)"),
    # The threads the library chooses for a size (none at these) against llvmpipe's own.
    (("formats", "Gray-Scott x10, threads for its size (0) against %d" % CORES, "64", "64"),
     ["other_ms", "x_other"], "llvmpipe's threads, one a core"),
    (("formats", "2x1 pass read back, threads for its size (0) against %d" % CORES, "2", "1"),
     ["other_ms", "x_other"], "llvmpipe's threads, one a core"),
    # The heat a user writes in NumPy, and small grids with the default context.
    (("python", "heat x10 up+back, (H, W), wrapped, vs the np.roll loop", "64", "64"),
     ["numpy_ms", "x_numpy"], ""),
    (("python", "heat x10 up+back, (H, W, 4), clamped, vs the np.pad loop", "64", "64"),
     ["numpy_ms", "x_numpy"], ""),
    (("python", "Gray-Scott x10, default context (0 threads)", "64", "64"),
     ["numpy_ms", "x_numpy", "other_ms", "x_other"], "llvmpipe's threads, one a core"),
    (("python", "Jacobi x10, default context (0 threads)", "64", "64"),
     ["numpy_ms", "x_numpy", "other_ms", "x_other"], "llvmpipe's threads, one a core"),
]


@pytest.fixture
def folder():
    """A scratch folder for one test."""
    made = tempfile.mkdtemp()
    yield made
    shutil.rmtree(made, ignore_errors=True)


def run_bench(folder, *extra):
    paths = os.path.join(folder, "bench.csv"), os.path.join(folder, "bench.png")
    result = subprocess.run([BENCH_SH, "--smoke", "--csv", paths[0], "--png", paths[1],
                             *extra], capture_output=True, timeout=600)
    return result, paths


def test_smoke_run_writes_the_table_csv_and_png(folder):
    result, (csv_path, png_path) = run_bench(folder)
    assert result.returncode == 0, result.stderr.decode()
    with open(csv_path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == COLUMNS
    for row in rows[1:]:
        assert len(row) == len(COLUMNS), row
    records = [dict(zip(COLUMNS, row)) for row in rows[1:]]
    cases = [(r["group"], r["case"], r["width"], r["height"]) for r in records]
    assert cases[:6] == ([
        ("memory", "memcpy", "0", "0"),
        ("start-up", "context and first 2x1 pass", "2", "1"),
        ("overhead", "runKernel", "2", "1"), ("overhead", "Framebuffer::run", "2", "1"),
        ("overhead", "runKernel", "1024", "1024"),
        ("overhead", "Framebuffer::run", "1024", "1024")])
    assert [c[:2] for c in cases[6:15]] == [("kernel", k) for k in ("add", "saxpy", "stencil")
                                            for _ in range(3)]
    assert cases[15:] == ([
        ("iterated", "stencil x10 in one process", "64", "64")] + [
        row for row, _, _ in NEW_ROWS] + [
        ("job", "2*x+y, .npy to .npy", "64", "64"),
        ("job", "2*x+y, --no-sync", "64", "64"),
        ("iterated", "stencil x10, .npy to .npy", "64", "64"),
        ("iterated", "stencil x10, auto threads", "64", "64")] + [
        ("api", "stencil %s, %s" % (what, api), "64", "64")
        for what in ("1 pass", "x10") for api in ("core", "gles", "softpipe")])
    for r in records[1:]:
        filled = ["toolkit_ms"] + FILLED.get(r["group"], [])
        if r["group"] == "iterated":
            filled += (["one_core_ms", "all_cores_ms", "numpy_ms", "x_numpy"]
                       if "one process" in r["case"] else ["other_ms", "x_other"]
                       if "threads" in r["case"] else ["numpy_ms", "other_ms", "x_other"])
        new = {row: (more, other) for row, more, other in NEW_ROWS}
        case = (r["group"], r["case"], r["width"], r["height"])
        if case in new:
            filled += new[case][0]
            assert r["other_is"] == new[case][1], r
        for column in filled:
            assert float(r[column]) > 0, (column, r)
            assert math.isfinite(float(r[column])), (column, r)
        assert r["mismatches"] == "0"
        assert int(r["texels"]) == int(r["width"]) * int(r["height"])
    assert float(records[0]["memcpy_gb_per_s"]) > 0
    assert records[1]["other_is"] == "GLUT window"
    assert [r["other_is"] for r in records[-10:]] == (
        ["NumPy with os.fsync", "NumPy with os.fsync", "10 chained gpgpu-run",
         "LP_NUM_THREADS=%d" % os.cpu_count()] + ["the compatibility profile on llvmpipe"] * 6)
    with open(png_path, "rb") as f:
        png = f.read()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (1400, 1150)
    # The table on standard output, one line a record; progress on standard error.
    out = result.stdout.decode()
    assert "GL_RENDERER: llvmpipe" in out
    assert "memcpy, all cores (OpenMP): " in out
    table = [line for line in out.splitlines()
             if line.split(" ")[0] in ("start-up", "overhead", "kernel", "iterated", "job",
                                       "feature", "reduce", "python", "peers", "dask",
                                       "formats", "api")]
    assert len(table) == len(records) - 1
    assert "bench: " not in out
    err = result.stderr.decode()
    assert "bench: add" in err
    # The peers name themselves: moderngl on llvmpipe through EGL, and
    # PyOpenCL on pocl, in the progress and above the table.
    assert re.search(r"bench: peers: moderngl [0-9.]+, EGL, llvmpipe ", err)
    assert re.search(r"bench: peers: PyOpenCL [0-9.]+, PoCL [0-9]", err)
    assert "cannot run here" not in err
    assert re.search(r"\nmoderngl: +moderngl [0-9.]+, EGL, llvmpipe ", out)
    assert re.search(r"\nopencl: +PyOpenCL [0-9.]+, PoCL ", out)


def test_a_wrong_reference_fails_the_run(folder):
    result, (csv_path, png_path) = run_bench(folder, "--wrong-reference")
    assert result.returncode == 1
    err = result.stderr.decode()
    assert "bench: add 2x1: 1 floats differ from the CPU result" in err
    assert "bench: stencil x10 in one process 64x64: 1 floats differ" in err
    assert "bench: mismatch: the GPU results differ from the CPU results" in err
    assert not (os.path.exists(csv_path) or os.path.exists(png_path))


# The peers' processes (bench/peers.py) as bench/python_rows.py drives them: the
# check against NumPy passes on NumPy's result, fails the run on a result one float
# away, and a peer that cannot run is said and left out.

@pytest.fixture
def start_peer():
    """Starts a peer process: (peer, what it said); each is closed after the test."""
    started = []

    def start(name, **env):
        with contextlib.redirect_stderr(io.StringIO()) as err:
            peer = python_rows.Peer(name, dict(os.environ, **env))
        started.append(peer)
        return peer, err.getvalue()
    yield start
    for peer in reversed(started):
        peer.close()


@pytest.mark.parametrize("name, label", python_rows.PEERS.items())
def test_a_peer_whose_result_differs_fails_the_run(start_peer, folder, name, label):
    x = np.array([[[1, 2, 3, 4], [5, 6, 7, 8]]], np.float32)
    want = x + np.float32(0.5)
    wrong = want.copy()
    wrong[0, 1, 2] = np.nextafter(wrong[0, 1, 2], np.float32(0))
    peer, said = start_peer(name)
    assert peer.available, said
    runs = python_rows.peer_setup([peer], folder, "call", 0, (x,), want, python_rows.exact)
    assert list(runs) == [name]
    assert runs[name](2) > 0
    with contextlib.redirect_stderr(io.StringIO()) as err, pytest.raises(SystemExit) as stop:
        python_rows.peer_setup([peer], folder, "call", 0, (x,), wrong, python_rows.exact)
    assert stop.value.code == 1
    assert err.getvalue() == ("bench: mismatch: %s's call differs from NumPy's in 1 floats\n"
                              % label)


# No EGL vendor for moderngl's context, no OpenCL platform for PyOpenCL: each
# setting names an empty folder.
@pytest.mark.parametrize("name, setting", [("moderngl", "__EGL_VENDOR_LIBRARY_DIRS"),
                                           ("opencl", "OCL_ICD_VENDORS")])
def test_a_peer_that_cannot_run_leaves_its_cells_out(start_peer, folder, name, setting):
    empty = folder
    peer, said = start_peer(name, **{setting: empty})
    assert not peer.available
    assert re.search(r"^bench: peers: %s cannot run here \(\w+: .+\): its cells "
                     r"are left out\n$" % python_rows.PEERS[name], said)
    assert python_rows.peer_setup([peer], empty, "call", 0, (np.zeros((1, 2, 4), np.float32),),
                                  None, python_rows.exact) == {}
    rows = python_rows.peer_row([peer], {"gpgpu": 1.0}, "pass and read", width=2, height=1,
                                mismatches=0)
    assert [(r["case"], r["toolkit_s"], r["other_s"]) for r in rows] == [
        ("pass and read: %s" % peer.tag, 1.0, None)]
