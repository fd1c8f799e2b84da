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
  steps at 1024 x 1024 with the state on the GPU against NumPy.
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

from report import run_process  # one home for timing a whole process

SERIES, SERIES_SECONDS = 7, 0.05
PAIRS = 5  # whole processes: runs of each after a warm-up pair
HEAT_ROUNDS = 3  # heat runs of several seconds: rounds after a warm-up run

PYTHON = "/usr/bin/python3"
COLUMNS = ["group", "case", "width", "height", "bytes", "toolkit_s", "numpy_s", "other_s",
           "other_is", "toolkit_mib", "numpy_mib", "mismatches"]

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


def process_row(side, pairs, env):
    """2 * x + y as a whole process, through the module and in NumPy, with each
    process's peak resident memory."""
    programs = {"gpgpu": [PYTHON, "-c", GPGPU_SAXPY_PROCESS, str(side), str(side)],
                "numpy": [PYTHON, "-c", NUMPY_SAXPY_PROCESS, str(side), str(side)]}
    results = {name: [] for name in programs}
    for i in range(pairs + 1):
        for name, args in programs.items():
            measured = run_process(args, env)
            if i:
                results[name].append(measured)
    med = {name: (statistics.median(t for t, _ in r), statistics.median(m for _, m in r))
           for name, r in results.items()}
    return dict(group="python", case="2*x+y, whole process", width=side, height=side,
                bytes=48 * side * side, toolkit_s=med["gpgpu"][0], numpy_s=med["numpy"][0],
                toolkit_mib=med["gpgpu"][1], numpy_mib=med["numpy"][1], mismatches=0)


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


def write_raw(path, rows):
    with open(path, "w", newline="") as f:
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
    rows = []
    folder = tempfile.mkdtemp(prefix="gpgpu-bench-python-")
    try:
        with gpgpu.Context() as ctx:
            progress("python: the cost of a call, against the C++ kernel object")
            rows += call_rows(ctx, os.path.join(build, "bench", "gpgpu-bench"), series, seconds)
            side = 64 if smoke else 2048
            progress("python: 2*x+y at %dx%d from NumPy to NumPy" % (side, side))
            rows += saxpy_rows(ctx, side, series, seconds)
            side, steps = (64, 10) if smoke else (1024, 100)
            progress("python: stencil, %d steps at %dx%d" % (steps, side, side))
            rows.append(stencil_row(ctx, side, steps, series, seconds))
        side = 64 if smoke else 2048
        progress("python: 2*x+y at %dx%d as whole processes" % (side, side))
        rows.append(process_row(side, 1 if smoke else PAIRS, env))
        side, steps = (64, 10) if smoke else (4096, 100)
        rows += heat_rows(folder, side, steps, (1, 2) if smoke else (1, 2, 4),
                          1 if smoke else HEAT_ROUNDS, env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for row in rows:
        if row["mismatches"]:
            progress("%s %dx%d: %d floats differ from the reference"
                     % (row["case"], row["width"], row["height"], row["mismatches"]))
    write_raw(args.raw, rows)
    if any(row["mismatches"] for row in rows):
        fail("mismatch: the GPU results differ from the references")


if __name__ == "__main__":
    main()
