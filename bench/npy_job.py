#!/usr/bin/python3
"""gpgpu-run against the NumPy script it replaces, side by side in one run.

The job: r = 2 * x + y over two float32 .npy inputs, read from files and
written to a file. For each size, PAIRS pairs of runs alternate the two
programs (a warm-up pair first, not counted); each run is a fresh process,
timed from start to exit, its peak resident memory read from wait4. Prints
each program's median time and peak memory, and their ratios.

usage: bench/npy_job.py GPGPU_RUN [PAIRS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

NUMPY_JOB = """
import sys
import numpy as np
x = np.load(sys.argv[1])
y = np.load(sys.argv[2])
np.save(sys.argv[3], np.float32(2) * x + y)
"""


def measure(args):
    """(seconds, peak MiB) of one process run to its end.

    The peak comes from /usr/bin/time: Linux carries a process's peak
    resident size over exec, so a child forked straight from this Python
    (which holds the test arrays) would report this process's peak.
    """
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    err = result.stderr.decode()
    if result.returncode != 0:
        sys.exit("npy_job: %s failed: %s" % (args[0], err))
    return seconds, int(err.split()[-1]) / 1024.0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    run = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp()
    env_python = "/usr/bin/python3"
    print("%-14s %12s %12s %8s %12s %12s %8s" % ("size", "gpgpu-run s", "numpy s", "time x",
                                                 "gpgpu MiB", "numpy MiB", "mem x"))
    for h, w in [(2048, 2048), (1, 2)]:
        rng = np.random.default_rng(1)
        x, y, out_g, out_n = (os.path.join(folder, n) for n in ("x.npy", "y.npy", "g.npy", "n.npy"))
        np.save(x, rng.uniform(0, 1, (h, w, 4)).astype(np.float32))
        np.save(y, rng.uniform(0, 1, (h, w, 4)).astype(np.float32))
        gpgpu = [run, "x=" + x, "y=" + y, "-o", "r=" + out_g,
                 "-k", " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);"]
        numpy = [env_python, "-c", NUMPY_JOB, x, y, out_n]
        results = {"g": [], "n": []}
        for i in range(pairs + 1):
            g, n = measure(gpgpu), measure(numpy)
            if i:  # the first pair warms the page cache and Mesa's shader cache
                results["g"].append(g)
                results["n"].append(n)
        if not np.array_equal(np.load(out_g), np.load(out_n)):
            sys.exit("npy_job: the two results differ")
        med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v))
               for k, v in results.items()}
        print("%-14s %12.3f %12.3f %8.2f %12.1f %12.1f %8.2f" % (
            "%dx%dx4" % (w, h), med["g"][0], med["n"][0], med["g"][0] / med["n"][0],
            med["g"][1], med["n"][1], med["g"][1] / med["n"][1]))
    print("(%d pairs each after a warm-up pair; medians; time x and mem x are gpgpu-run over "
          "NumPy)" % pairs)


if __name__ == "__main__":
    main()
