#!/usr/bin/python3
"""The benchmark: one table, one CSV and one plot from one run.

gpgpu-bench measures what happens inside one process (kernels through the
toolkit against OpenMP loops on one core and on all, the toolkit's own cost
a pass, context start-up, a stencil iterated on the GPU, the kernel object's
several outputs and parameters, the GPU's sum); this script adds the same
kernels and the sum in NumPy, the rows of the Python module, of its peers
(moderngl and PyOpenCL, bench/peers.py) and of gpgpu.dask
(bench/python_rows.py), then whole jobs from .npy files to .npy files:
gpgpu-run, synced and with --no-sync, against the NumPy script it replaces
and the same script with an fsync; a stencil iterated 100 times inside one
gpgpu-run, in NumPy, and as 100 single-pass runs chained through files; and a
small stencil iterated 1000 times with the thread count gpgpu-run chooses
against llvmpipe's default of one a core. Every figure is derived once, in
`derive`, and both the table and the CSV print those figures.

usage: bench/report.py BUILD_DIR [--smoke] [--wrong-reference] [--csv FILE] [--png FILE]
"""

import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# In-process figures: the median of SERIES series of at least SERIES_SECONDS,
# after a warm-up call that sizes them (as gpgpu-bench does).
SERIES, SERIES_SECONDS = 7, 0.05
# Whole processes: PAIRS runs of each program, alternating, after a warm-up pair.
PAIRS = 5

STENCIL = (" vec2 dx = vec2(xScale.x, 0.0), dy = vec2(0.0, xScale.y);\n"
           " gl_FragColor = 0.2 * ((((texture2D(x, location) + texture2D(x, location - dx))"
           " + texture2D(x, location + dx)) + texture2D(x, location - dy))"
           " + texture2D(x, location + dy));\n")
SAXPY_JOB = " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);"

NUMPY_JOB = """
import sys
import numpy as np
x = np.load(sys.argv[1])
y = np.load(sys.argv[2])
np.save(sys.argv[3], np.float32(2) * x + y)
"""

# The same, on disk when it ends, as gpgpu-run's output is.
NUMPY_FSYNC_JOB = """
import os
import sys
import numpy as np
x = np.load(sys.argv[1])
y = np.load(sys.argv[2])
with open(sys.argv[3], "wb") as f:
    np.save(f, np.float32(2) * x + y)
    f.flush()
    os.fsync(f.fileno())
"""

NUMPY_STENCIL_JOB = """
import sys
import numpy as np
x = np.load(sys.argv[1])
for _ in range(int(sys.argv[3])):
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)), mode="edge")
    x = np.float32(0.2) * ((((x + p[1:-1, :-2]) + p[1:-1, 2:]) + p[:-2, 1:-1]) + p[2:, 1:-1])
np.save(sys.argv[2], x)
"""


def numpy_stencil(x):
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)), mode="edge")
    return np.float32(0.2) * ((((x + p[1:-1, :-2]) + p[1:-1, 2:]) + p[:-2, 1:-1]) + p[2:, 1:-1])


NUMPY_KERNELS = {
    "add": lambda x, y: x + np.float32(0.5),
    "saxpy": lambda x, y: np.float32(2.5) * x + y,
    "stencil": lambda x, y: numpy_stencil(x),
}
# The same kernels as gpgpu-bench runs them: (prelude, body).
GPU_KERNELS = {
    "add": ("", " gl_FragColor = texture2D(x, location) + 0.5;\n"),
    "saxpy": ("const float a = 2.5;\n",
              " gl_FragColor = a * texture2D(x, location) + texture2D(y, location);\n"),
    "stencil": ("", STENCIL),
}


def bench_data(w, h):
    """The arrays gpgpu-bench computes on, float for float."""
    i = np.arange(4 * w * h)
    x = (i % 1000).astype(np.float32) * np.float32(0.001)
    y = (i % 777).astype(np.float32) * np.float32(0.01)
    return x.reshape(h, w, 4), y.reshape(h, w, 4)


def median_seconds(call, series, seconds):
    start = time.perf_counter()
    call()
    once = max(time.perf_counter() - start, 1e-7)
    calls = max(1, int(seconds / once))
    per_call = []
    for _ in range(series):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        per_call.append((time.perf_counter() - start) / calls)
    return statistics.median(per_call)


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


def run_process(args, env=None):
    """(seconds, peak MiB) of one process run to its end, in `env` (this one's by default).

    The peak comes from /usr/bin/time: Linux carries a process's peak
    resident size over exec, so a child forked straight from this Python
    (which holds the arrays) would report this process's peak.
    """
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    err = result.stderr.decode()
    if result.returncode != 0:
        fail("%s failed: %s" % (args[0], err.strip()))
    return seconds, int(err.split()[-1]) / 1024.0


def alternate(jobs, pairs):
    """Median (seconds, peak MiB) of each job, run in turn `pairs` times after a warm-up
    round that fills the page cache and Mesa's shader cache."""
    results = {name: [] for name in jobs}
    for i in range(pairs + 1):
        for name, job in jobs.items():
            measured = job()
            if i:
                results[name].append(measured)
    return {name: (statistics.median(t for t, _ in r), statistics.median(m for _, m in r))
            for name, r in results.items()}


def process_rows(run, folder, smoke):
    """The whole-job rows: each program from .npy files to a .npy file."""
    pairs = 1 if smoke else PAIRS
    python = "/usr/bin/python3"
    rows = []
    path = lambda name: os.path.join(folder, name)
    rng = np.random.default_rng(1)
    for h, w in [(64, 64)] if smoke else [(1, 2), (2048, 2048), (4096, 4096)]:
        np.save(path("x.npy"), rng.uniform(0, 1, (h, w, 4)).astype(np.float32))
        np.save(path("y.npy"), rng.uniform(0, 1, (h, w, 4)).astype(np.float32))
        inputs = ["x=" + path("x.npy"), "y=" + path("y.npy"), "-k", SAXPY_JOB]
        # Each writes a file of its own, which exists after the warm-up round:
        # every timed run replaces its output, as a job run again does.
        programs = {
            "gpgpu": [run] + inputs + ["-o", "r=" + path("g.npy")],
            "no-sync": [run] + inputs + ["-o", "r=" + path("gn.npy"), "--no-sync"],
            "numpy": [python, "-c", NUMPY_JOB, path("x.npy"), path("y.npy"), path("n.npy")],
            "fsync": [python, "-c", NUMPY_FSYNC_JOB, path("x.npy"), path("y.npy"), path("nf.npy")],
        }
        m = alternate({name: (lambda args=args: run_process(args))
                       for name, args in programs.items()}, pairs)
        want = np.load(path("n.npy"))
        for name in ("g.npy", "gn.npy", "nf.npy"):
            if not np.array_equal(np.load(path(name)), want):
                fail("the 2 * x + y of %s differs from NumPy's" % name)
        for case, toolkit in (("2*x+y, .npy to .npy", "gpgpu"), ("2*x+y, --no-sync", "no-sync")):
            rows.append(dict(group="job", case=case, width=w, height=h, bytes=48 * w * h,
                             toolkit_s=m[toolkit][0], numpy_s=m["numpy"][0], other_s=m["fsync"][0],
                             other_is="NumPy with os.fsync", toolkit_mib=m[toolkit][1],
                             numpy_mib=m["numpy"][1]))

    side, steps = (64, 10) if smoke else (1024, 100)
    start = rng.uniform(0, 1, (side, side, 4)).astype(np.float32)
    np.save(path("s.npy"), start)
    one = [run, "x=" + path("s.npy"), "-o", "next=" + path("one.npy"), "-k", STENCIL,
           "--iterations", str(steps), "--feedback", "x"]
    numpy = [python, "-c", NUMPY_STENCIL_JOB, path("s.npy"), path("n.npy"), str(steps)]

    def chained():
        # Each step a process of its own, its input the file the last one wrote.
        shutil.copyfile(path("s.npy"), path("c0.npy"))
        total, peak = 0.0, 0.0
        for step in range(steps):
            seconds, mib = run_process([run, "x=" + path("c%d.npy" % (step % 2)), "-o",
                                        "next=" + path("c%d.npy" % (1 - step % 2)), "-k", STENCIL])
            total, peak = total + seconds, max(peak, mib)
        return total, peak

    m = alternate({"one": lambda: run_process(one), "numpy": lambda: run_process(numpy),
                   "chained": chained}, max(1, pairs - 2))
    got, last = np.load(path("one.npy")), np.load(path("c%d.npy" % (steps % 2)))
    if not np.array_equal(got, last):
        fail("%d chained gpgpu-run passes differ from --iterations %d" % (steps, steps))
    # An average of five values in [0, 1]: an earlier rounding difference never
    # grows, and a step adds five roundings of at most half an ulp of 1.
    if np.abs(got - np.load(path("n.npy"))).max() > steps * 5 * 2.0 ** -24:
        fail("the iterated stencil differs from NumPy's")
    rows.append(dict(group="iterated", case="stencil x%d, .npy to .npy" % steps, width=side,
                     height=side, bytes=32 * side * side * steps, toolkit_s=m["one"][0],
                     numpy_s=m["numpy"][0], other_s=m["chained"][0],
                     other_is="%d chained gpgpu-run" % steps, toolkit_mib=m["one"][1],
                     numpy_mib=m["numpy"][1]))

    # A small array iterated: llvmpipe wakes all its threads on every pass
    # unless gpgpu-run chooses fewer; forced here to its default, one a core.
    side, steps = 64, 10 if smoke else 1000
    np.save(path("t.npy"), rng.uniform(0, 1, (side, side, 4)).astype(np.float32))
    iterate = ["x=" + path("t.npy"), "-k", STENCIL, "--iterations", str(steps), "--feedback", "x"]
    cores = str(os.cpu_count())
    chosen = {k: v for k, v in os.environ.items() if k != "LP_NUM_THREADS"}
    forced = dict(chosen, LP_NUM_THREADS=cores)
    m = alternate({"chosen": lambda: run_process([run, "-o", "r=" + path("tc.npy")] + iterate,
                                                 chosen),
                   "forced": lambda: run_process([run, "-o", "r=" + path("tf.npy")] + iterate,
                                                 forced)}, pairs)
    if not np.array_equal(np.load(path("tc.npy")), np.load(path("tf.npy"))):
        fail("the stencil with the threads gpgpu-run chooses differs from LP_NUM_THREADS=" + cores)
    rows.append(dict(group="iterated", case="stencil x%d, auto threads" % steps, width=side,
                     height=side, bytes=32 * side * side * steps, toolkit_s=m["chosen"][0],
                     other_s=m["forced"][0], other_is="LP_NUM_THREADS=" + cores,
                     toolkit_mib=m["chosen"][1]))
    return rows


TIMING = re.compile(r"^([0-9.]+) ms to draw ")


def timed_run(args, env):
    """Seconds per pass of gpgpu-run --timed: its own timing line, read from
    standard output (the time of the GPU's passes, not of the process)."""
    out = subprocess.run(args + ["--timed"], env=env, capture_output=True, text=True)
    match = TIMING.match(out.stdout)
    if out.returncode != 0 or not match:
        fail("%s: %s%s" % (" ".join(args[:1]), out.stdout, out.stderr))
    return float(match.group(1)) * 1e-3


def api_rows(run, folder, smoke):
    """One pass and an iterated series of the stencil on each GL API, on one
    renderer, against the compatibility profile; and softpipe against
    llvmpipe, smaller (softpipe runs every shader on one thread)."""
    pairs = 1 if smoke else PAIRS
    rng = np.random.default_rng(3)
    path = lambda name: os.path.join(folder, name)
    base = {k: v for k, v in os.environ.items() if k not in ("GPGPU_GL_API", "GALLIUM_DRIVER")}
    rows = []
    for side, passes, renderers in ([(64, 10, ("api",))] if smoke else
                                    [(1024, 100, ("api",)), (256, 10, ("driver",))]):
        np.save(path("a.npy"), rng.uniform(0, 1, (side, side, 4)).astype(np.float32))
        settings = {"compat": dict(base, GPGPU_GL_API="compat"),
                    "core": dict(base, GPGPU_GL_API="core"),
                    "gles": dict(base, GPGPU_GL_API="gles")}
        if "driver" in renderers or smoke:
            settings = {"compat": settings["compat"],
                        "softpipe": dict(base, GALLIUM_DRIVER="softpipe")} if not smoke else \
                dict(settings, softpipe=dict(base, GALLIUM_DRIVER="softpipe"))
        for what, extra in (("1 pass", []),
                            ("x%d" % passes, ["--iterations", str(passes), "--feedback", "x"])):
            outputs = {}

            def job(name, env, extra=extra):
                out = path("api-%s.npy" % name)
                outputs[name] = out
                args = [run, "x=" + path("a.npy"), "-o", "next=" + out, "-k", STENCIL] + extra
                return timed_run(args, env), 0.0
            m = alternate({name: (lambda name=name, env=env: job(name, env))
                           for name, env in settings.items()}, pairs)
            want = np.load(outputs["compat"])
            for name in settings:
                if not np.array_equal(np.load(outputs[name]), want):
                    fail("the stencil on %s differs from the compatibility profile's" % name)
            for name in settings:
                if name == "compat":
                    continue
                rows.append(dict(group="api", case="stencil %s, %s" % (what, name), width=side,
                                 height=side, bytes=32 * side * side, toolkit_s=m[name][0],
                                 other_s=m["compat"][0],
                                 other_is="the compatibility profile on llvmpipe"))
    return rows


def read_raw(path):
    meta, lines = {}, []
    with open(path) as f:
        for line in f:
            if line.startswith("# "):
                key, _, value = line[2:].partition(": ")
                meta[key] = value.strip()
            else:
                lines.append(line)
    rows = []
    for row in csv.DictReader(lines):
        rows.append({k: (v if k in ("group", "case", "other_is") else
                         None if v == "" else float(v)) for k, v in row.items()})
    return meta, rows


def python_rows(build, folder, smoke):
    """The rows of the Python module, its peers and gpgpu.dask, and the
    peers' names (meta): bench/python_rows.py, in a process of its own (its
    GL contexts and Dask clusters stay out of this one)."""
    raw = os.path.join(folder, "python.csv")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_rows.py")
    status = subprocess.run(["/usr/bin/python3", script, build, "--raw", raw] +
                            (["--smoke"] if smoke else [])).returncode
    if status != 0:
        sys.exit(status)  # python_rows.py said why on standard error
    return read_raw(raw)


def check_numpy(run, folder):
    """Each NumPy kernel against the GPU's result through gpgpu-run, on a
    64 x 32 array of the benchmark's data, with the tolerance gpgpu-bench
    gives its own CPU reference."""
    x, y = bench_data(64, 32)
    np.save(os.path.join(folder, "x.npy"), x)
    np.save(os.path.join(folder, "y.npy"), y)
    for name, (prelude, body) in GPU_KERNELS.items():
        out = os.path.join(folder, "gpu.npy")
        result = subprocess.run([run, "x=" + os.path.join(folder, "x.npy"),
                                 "y=" + os.path.join(folder, "y.npy"), "-o", "r=" + out,
                                 "-p", prelude, "-k", body], capture_output=True)
        if result.returncode != 0:
            fail("gpgpu-run failed: " + result.stderr.decode().strip())
        want = NUMPY_KERNELS[name](x, y)
        if not np.all(np.abs(np.load(out) - want) <= 4e-6 * (1 + np.abs(want))):
            fail("mismatch: NumPy's %s differs from the GPU's" % name)


def add_numpy(rows, smoke):
    """NumPy's time for the same kernels on the same data, in this process."""
    series, seconds = (1, 0) if smoke else (SERIES, SERIES_SECONDS)
    for row in rows:
        w, h = int(row["width"]), int(row["height"])
        if row["group"] == "kernel":
            x, y = bench_data(w, h)
            kernel = NUMPY_KERNELS[row["case"]]
            row["numpy_s"] = median_seconds(lambda: kernel(x, y), series, seconds)
        elif row["group"] == "iterated":
            x, _ = bench_data(w, h)
            steps = int(re.search(r" x(\d+) ", row["case"]).group(1))  # "stencil x100 in ..."

            def iterate():
                u = x
                for _ in range(steps):
                    u = numpy_stencil(u)
            row["numpy_s"] = median_seconds(iterate, series, seconds)
        elif row["group"] == "reduce":
            # Reading the array back (gpgpu-bench's read_back_s), then NumPy's
            # sum of each channel of what came back.
            x, _ = bench_data(w, h)
            row["numpy_s"] = row["read_back_s"] + median_seconds(
                lambda: x.sum(axis=(0, 1)), series, seconds)


COLUMNS = ["group", "case", "width", "height", "texels", "toolkit_ms", "first_pass_ms",
           "gpu_pass_ms", "one_core_ms", "all_cores_ms", "numpy_ms", "other_ms", "other_is",
           "toolkit_gb_per_s", "one_core_gb_per_s", "all_cores_gb_per_s", "numpy_gb_per_s",
           "memcpy_gb_per_s", "of_memcpy", "x_one_core", "x_all_cores", "x_numpy", "x_other",
           "upload_gb_per_s", "read_back_gb_per_s", "toolkit_mib", "numpy_mib", "other_mib",
           "mismatches"]


def derive(row, memcpy_gbs):
    """Every figure of a row, computed once. x_NAME is NAME's time over the
    toolkit's: above 1 the toolkit is faster, below 1 it loses."""
    get = lambda key: row.get(key)
    ms = lambda key: None if get(key) is None else get(key) * 1e3
    gbs = lambda key: None if get(key) is None or not row.get("bytes") else \
        row["bytes"] / get(key) * 1e-9
    ratio = lambda key: None if get(key) is None or get("toolkit_s") is None else \
        get(key) / get("toolkit_s")
    texel_gbs = lambda key: None if get(key) is None else 16 * row["width"] * row["height"] / \
        get(key) * 1e-9
    out = dict(group=row["group"], case=row["case"], width=int(row["width"]),
               height=int(row["height"]), texels=int(row["width"] * row["height"]),
               toolkit_ms=ms("toolkit_s"), first_pass_ms=ms("first_pass_s"),
               gpu_pass_ms=ms("gpu_pass_s"), one_core_ms=ms("one_core_s"),
               all_cores_ms=ms("all_cores_s"), numpy_ms=ms("numpy_s"), other_ms=ms("other_s"),
               other_is=get("other_is") or None, toolkit_gb_per_s=gbs("toolkit_s"),
               one_core_gb_per_s=gbs("one_core_s"), all_cores_gb_per_s=gbs("all_cores_s"),
               numpy_gb_per_s=gbs("numpy_s"), memcpy_gb_per_s=memcpy_gbs,
               x_one_core=ratio("one_core_s"), x_all_cores=ratio("all_cores_s"),
               x_numpy=ratio("numpy_s"), x_other=ratio("other_s"),
               upload_gb_per_s=texel_gbs("upload_s"), read_back_gb_per_s=texel_gbs("read_back_s"),
               toolkit_mib=get("toolkit_mib"), numpy_mib=get("numpy_mib"),
               other_mib=get("other_mib"), mismatches=int(get("mismatches") or 0))
    tk = out["toolkit_gb_per_s"]
    out["of_memcpy"] = None if tk is None or row["group"] != "kernel" else tk / memcpy_gbs
    return out


def text(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, (int, str)):
        return str(value)
    return "%.*g" % (digits, value)


# (heading, column, width) of the printed table: a subset of COLUMNS.
TABLE = [("group", "group", 8), ("case", "case", 27), ("size", None, 9),
         ("toolkit ms", "toolkit_ms", 10), ("1core ms", "one_core_ms", 9),
         ("all ms", "all_cores_ms", 8), ("numpy ms", "numpy_ms", 9), ("other ms", "other_ms", 9),
         ("x1core", "x_one_core", 7), ("xall", "x_all_cores", 7), ("xnumpy", "x_numpy", 7),
         ("xother", "x_other", 7), ("GB/s", "toolkit_gb_per_s", 7), ("xmemcpy", "of_memcpy", 7),
         ("first ms", "first_pass_ms", 8), ("up GB/s", "upload_gb_per_s", 7),
         ("down", "read_back_gb_per_s", 7), ("MiB", "toolkit_mib", 6), ("np MiB", "numpy_mib", 6),
         ("o MiB", "other_mib", 6)]


def print_table(meta, records, out):
    print("GL_RENDERER: %s\nGL_VERSION:  %s\nCPU threads: %s" % (
        meta.get("renderer"), meta.get("version"), meta.get("cpu threads")), file=out)
    for key in ("moderngl", "opencl"):  # the peers that ran, as they name themselves
        if key in meta:
            print("%-12s %s" % (key + ":", meta[key]), file=out)
    print(file=out)
    memcpy = next(r for r in records if r["case"] == "memcpy")["memcpy_gb_per_s"]
    print("memcpy, all cores (OpenMP): %.2f GB/s (read + written)\n" % memcpy, file=out)
    print(" ".join(("%-*s" if i < 2 else "%*s") % (w, h) for i, (h, _, w) in enumerate(TABLE)),
          file=out)
    others = []
    for r in records:
        if r["case"] == "memcpy":
            continue
        cells = []
        for i, (_, key, w) in enumerate(TABLE):
            value = "%dx%d" % (r["width"], r["height"]) if key is None else text(r[key])
            cells.append(("%-*s" if i < 2 else "%*s") % (w, value))
        print(" ".join(cells), file=out)
        if r["other_is"] and (r["group"], r["other_is"]) not in others:
            others.append((r["group"], r["other_is"]))
    print("\nother: " + "; ".join("%s: %s" % o for o in others), file=out)
    # Where the toolkit loses to NumPy, said in words beside the figures.
    losing = [r for r in records if r["x_numpy"] is not None and r["x_numpy"] < 1]
    if losing:
        print("\nslower than NumPy: " + "; ".join(
            "%s %s %dx%d, %.3g times NumPy's time" % (r["group"], r["case"], r["width"],
                                                       r["height"], 1 / r["x_numpy"])
            for r in losing), file=out)


def write_csv(path, records):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, COLUMNS)
        writer.writeheader()
        for r in records:
            writer.writerow({k: "" if v is None else ("%.6g" % v if isinstance(v, float) else v)
                             for k, v in r.items()})


def gnuplot_string(value):
    """gnuplot's single-quoted strings take '' for a quote and nothing else is special."""
    return "'" + str(value).replace("'", "''") + "'"


def datablock(name, header, rows):
    lines = ["$%s << EOD" % name, " ".join(header)]
    lines += [" ".join("%.6g" % v for v in row) for row in rows]
    return "\n".join(lines + ["EOD"]) + "\n"


# The groups of the lower panel: each row's ratios to its references.
RATIO_GROUPS = ("feature", "reduce", "python", "dask")


def ratio_panel(records):
    """The gnuplot lines of the lower panel: for each row of RATIO_GROUPS, each
    reference's time over the toolkit's (the table's x columns) and NumPy's
    peak memory over the toolkit's, one group of bars a row."""
    rows = [r for r in records if r["group"] in RATIO_GROUPS]
    if not rows:
        return []
    peak = lambda r: r["numpy_mib"] / r["toolkit_mib"] if r["numpy_mib"] and r["toolkit_mib"] \
        else None
    bars = [("OpenMP 1 core", lambda r: r["x_one_core"], "#9ecae1"),
            ("OpenMP all cores", lambda r: r["x_all_cores"], "#3182bd"),
            ("NumPy", lambda r: r["x_numpy"], "#fd8d3c"),
            ("other (the table's footnote)", lambda r: r["x_other"], "#74c476"),
            ("memory: NumPy's peak over the toolkit's", peak, "#9e9ac8")]
    # A tic label is a format for its position: a percent sign is written twice.
    labels = ", ".join("%s %d" % (gnuplot_string(("%s: %s %dx%d" % (
        r["group"], r["case"], r["width"], r["height"])).replace("%", "%%")), i)
        for i, r in enumerate(rows))
    width = 0.8 / len(bars)
    script, plots = [], []
    for j, (label, value, colour) in enumerate(bars):
        name = "ratios_%d" % j
        points = [(i - 0.4 + width * (j + 0.5), value(r)) for i, r in enumerate(rows) if value(r)]
        script.append(datablock(name, ["x", "ratio"], points))
        plots.append("$%s using 'x':'ratio' with boxes fs solid 0.9 lc rgb '%s' title %s" % (
            name, colour, gnuplot_string(label)))
    plots.append("1 with lines lc rgb 'black' lw 1.5 title 'as fast as the toolkit'")
    return script + [
        "set size 1,0.35", "set origin 0,0", "unset logscale", "set logscale y", "set grid ytics",
        "set boxwidth %g" % width, "set bmargin 11", "set lmargin 16", "set tmargin 2",
        "set xrange [-1.5:%g]" % (len(rows) - 0.4),
        "set xtics (%s) rotate by 25 right font ',7'" % labels, "set xlabel ''",
        "set ylabel 'reference over toolkit (log scale)'",
        "set key outside right center vertical maxrows auto Left reverse font ',8'",
        "set rmargin 40",
        "set title 'Kernel objects, reductions, the Python module, Dask: above 1 the toolkit "
        "is faster (or, for memory, smaller)'",
        "plot " + ", \\\n  ".join(plots)]


def write_plot(path, meta, records):
    """Top left: throughput of the three kernels against size. Top right: every
    whole job, the toolkit's time beside each reference's, one group of bars a
    job. Below: the ratios of the kernel object, reduction, Python and Dask rows."""
    script = ["set terminal pngcairo size 1400,1150 font ',9'",
              "set output " + gnuplot_string(path), "set multiplot",
              "set size 0.55,0.65", "set origin 0,0.35"]
    contenders = [("toolkit", "toolkit_gb_per_s", "lw 2 pt 7"),
                  ("OpenMP 1 core", "one_core_gb_per_s", "dt 2 pt 6"),
                  ("OpenMP all cores", "all_cores_gb_per_s", "dt 3 pt 4"),
                  ("NumPy", "numpy_gb_per_s", "dt 4 pt 8")]
    colours = {"add": "#1f77b4", "saxpy": "#d62728", "stencil": "#2ca02c"}
    plots = []
    for kernel, colour in colours.items():
        rows = [r for r in records if r["group"] == "kernel" and r["case"] == kernel]
        for label, key, style in contenders:
            name = "%s_%s" % (kernel, key)
            script.append(datablock(name, ["texels", "gbs"],
                                    [(r["texels"], r[key]) for r in rows if r[key]]))
            plots.append("$%s using 'texels':'gbs' with linespoints lc rgb '%s' %s title %s" % (
                name, colour, style, gnuplot_string(kernel + ": " + label)))
    memcpy = records[0]["memcpy_gb_per_s"]
    plots.append("%.6g with lines lc rgb 'black' lw 2 title 'memcpy, all cores'" % memcpy)
    script += ["set logscale xy", "set grid", "set format y '%g'", "set format x '%g'",
               "set key below maxrows 4 font ',8'",
               "set xlabel 'array size (texels, 16 bytes each)'",
               "set ylabel 'GB/s of array data read and written'",
               "set title " + gnuplot_string("Kernels on %s against CPU code" %
                                             meta.get("renderer", "?")),
               "plot " + ", \\\n  ".join(plots)]

    jobs = [r for r in records if r["group"] in ("start-up", "overhead", "job", "iterated")]
    bars = [("toolkit", "toolkit_ms", "#444444"), ("OpenMP 1 core", "one_core_ms", "#9ecae1"),
            ("OpenMP all cores", "all_cores_ms", "#3182bd"), ("NumPy", "numpy_ms", "#fd8d3c"),
            ("other: " + " / ".join(sorted({r["other_is"] for r in jobs if r["other_is"]})),
             "other_ms", "#74c476")]
    labels = ", ".join("%s %d" % (gnuplot_string("%s %dx%d" % (
        r["case"].replace(", .npy to .npy", "").replace(" in one process", ", GPU only"), r["width"],
        r["height"])), i) for i, r in enumerate(jobs))
    width = 0.8 / len(bars)
    plots = []
    for j, (label, key, colour) in enumerate(bars):
        name = "bars_%d" % j
        points = [(i - 0.4 + width * (j + 0.5), r[key]) for i, r in enumerate(jobs) if r[key]]
        script.append(datablock(name, ["x", "ms"], points))
        plots.append("$%s using 'x':'ms' with boxes fs solid 0.9 lc rgb '%s' title %s" % (
            name, colour, gnuplot_string(label)))
    script += ["set size 0.45,0.65", "set origin 0.55,0.35", "unset logscale", "set logscale y",
               "set grid ytics", "set boxwidth %g" % width, "set bmargin 12",
               "set xrange [-0.6:%g]" % (len(jobs) - 0.4), "set xtics (%s) rotate by 35 right "
               "font ',7'" % labels, "set xlabel ''", "set ylabel 'ms a job (log scale)'",
               "set key right top font ',8'",
               "set title 'Fixed jobs: start-up, cost a pass, whole .npy jobs, iterated stencil'",
               "plot " + ", \\\n  ".join(plots)]
    script += ratio_panel(records) + ["unset multiplot"]
    result = subprocess.run(["gnuplot"], input="\n".join(script).encode(), capture_output=True)
    if result.returncode != 0:
        fail("gnuplot could not write %s: %s" % (path, result.stderr.decode().strip()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, once: proves it works")
    parser.add_argument("--wrong-reference", action="store_true",
                        help="corrupt the CPU reference: proves the check fails the run")
    parser.add_argument("--csv", default=None)
    parser.add_argument("--png", default=None)
    args = parser.parse_args()
    csv_path = args.csv or os.path.join(args.build, "bench.csv")
    png_path = args.png or os.path.join(args.build, "bench.png")
    bench = os.path.join(args.build, "bench", "gpgpu-bench")
    run = os.path.join(args.build, "tools", "gpgpu-run", "gpgpu-run")
    folder = tempfile.mkdtemp(prefix="gpgpu-bench-")
    try:
        raw = os.path.join(folder, "raw.csv")
        command = [bench, "--raw", raw] + (["--smoke"] if args.smoke else []) + \
            (["--wrong-reference"] if args.wrong_reference else [])
        status = subprocess.run(command).returncode
        if status != 0:
            sys.exit(status)  # gpgpu-bench said why on standard error
        meta, rows = read_raw(raw)
        print("bench: NumPy kernels", file=sys.stderr)
        check_numpy(run, folder)
        add_numpy(rows, args.smoke)
        peers, more = python_rows(args.build, folder, args.smoke)
        meta.update(peers)
        rows += more
        print("bench: whole jobs from .npy files", file=sys.stderr)
        rows += process_rows(run, folder, args.smoke)
        print("bench: the GL APIs and renderers", file=sys.stderr)
        rows += api_rows(run, folder, args.smoke)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    memcpy = next(r for r in rows if r["case"] == "memcpy")
    memcpy_gbs = memcpy["bytes"] / memcpy["all_cores_s"] * 1e-9
    records = [derive(r, memcpy_gbs) for r in rows]
    print_table(meta, records, sys.stdout)
    write_csv(csv_path, records)
    write_plot(png_path, meta, records)
    print("bench: wrote %s and %s" % (csv_path, png_path), file=sys.stderr)


if __name__ == "__main__":
    main()
