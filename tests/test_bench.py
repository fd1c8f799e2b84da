"""The benchmark through its README command, scripts/bench.sh, in smoke mode:
it finishes, writes the CSV with every column and group and a PNG, and its
correctness check can fail the run. No timing is asserted."""

import csv
import math
import os
import struct
import shutil
import subprocess
import tempfile
import unittest

BENCH_SH = os.path.join(os.environ["SOURCE_DIR"], "scripts", "bench.sh")
COLUMNS = ["group", "case", "width", "height", "texels", "toolkit_ms", "first_pass_ms",
           "gpu_pass_ms", "one_core_ms", "all_cores_ms", "numpy_ms", "other_ms", "other_is",
           "toolkit_gb_per_s", "one_core_gb_per_s", "all_cores_gb_per_s", "numpy_gb_per_s",
           "memcpy_gb_per_s", "of_memcpy", "x_one_core", "x_all_cores", "x_numpy", "x_other",
           "upload_gb_per_s", "read_back_gb_per_s", "toolkit_mib", "numpy_mib", "mismatches"]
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
    (("python", "stencil x10, state on GPU", "64", "64"), ["numpy_ms", "x_numpy"], ""),
    (("python", "2*x+y, whole process", "64", "64"),
     ["numpy_ms", "x_numpy", "toolkit_mib", "numpy_mib"], ""),
    (("dask", "heat x10, one process", "64", "64"), [], ""),
    # Two chunks of 32 rows, 10 steps in rounds of 4, 4 and 2 passes.
    (("dask", "Dask 1x%d threads, halo 0%%" % CORES, "64", "64"), ["other_ms", "x_other"],
     "one process, %d threads" % CORES),
    (("dask", "Dask 2x%d threads, halo 11%%" % (CORES // 2), "64", "64"),
     ["other_ms", "x_other"], "one process, %d threads" % (CORES // 2 * 2)),
]


class BenchSmokeTest(unittest.TestCase):
    def run_bench(self, *extra):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        paths = os.path.join(folder, "bench.csv"), os.path.join(folder, "bench.png")
        result = subprocess.run([BENCH_SH, "--smoke", "--csv", paths[0], "--png", paths[1],
                                 *extra], capture_output=True, timeout=600)
        return result, paths

    def test_smoke_run_writes_the_table_csv_and_png(self):
        result, (csv_path, png_path) = self.run_bench()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(csv_path, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], COLUMNS)
        for row in rows[1:]:
            self.assertEqual(len(row), len(COLUMNS), row)
        records = [dict(zip(COLUMNS, row)) for row in rows[1:]]
        cases = [(r["group"], r["case"], r["width"], r["height"]) for r in records]
        self.assertEqual(cases[:6], [
            ("memory", "memcpy", "0", "0"),
            ("start-up", "context and first 2x1 pass", "2", "1"),
            ("overhead", "runKernel", "2", "1"), ("overhead", "Framebuffer::run", "2", "1"),
            ("overhead", "runKernel", "1024", "1024"),
            ("overhead", "Framebuffer::run", "1024", "1024")])
        self.assertEqual([c[:2] for c in cases[6:15]],
                         [("kernel", k) for k in ("add", "saxpy", "stencil") for _ in range(3)])
        self.assertEqual(cases[15:], [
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
                self.assertEqual(r["other_is"], new[case][1], r)
            for column in filled:
                self.assertGreater(float(r[column]), 0, (column, r))
                self.assertTrue(math.isfinite(float(r[column])), (column, r))
            self.assertEqual(r["mismatches"], "0")
            self.assertEqual(int(r["texels"]), int(r["width"]) * int(r["height"]))
        self.assertGreater(float(records[0]["memcpy_gb_per_s"]), 0)
        self.assertEqual(records[1]["other_is"], "GLUT window")
        self.assertEqual([r["other_is"] for r in records[-10:]],
                         ["NumPy with os.fsync", "NumPy with os.fsync", "10 chained gpgpu-run",
                          "LP_NUM_THREADS=%d" % os.cpu_count()] +
                         ["the compatibility profile on llvmpipe"] * 6)
        with open(png_path, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (1400, 1150))
        # The table on standard output, one line a record; progress on standard error.
        out = result.stdout.decode()
        self.assertIn("GL_RENDERER: llvmpipe", out)
        self.assertIn("memcpy, all cores (OpenMP): ", out)
        table = [line for line in out.splitlines()
                 if line.split(" ")[0] in ("start-up", "overhead", "kernel", "iterated", "job",
                                           "feature", "reduce", "python", "dask", "api")]
        self.assertEqual(len(table), len(records) - 1)
        self.assertNotIn("bench: ", out)
        self.assertIn("bench: add", result.stderr.decode())

    def test_a_wrong_reference_fails_the_run(self):
        result, (csv_path, png_path) = self.run_bench("--wrong-reference")
        self.assertEqual(result.returncode, 1)
        err = result.stderr.decode()
        self.assertIn("bench: add 2x1: 1 floats differ from the CPU result", err)
        self.assertIn("bench: stencil x10 in one process 64x64: 1 floats differ", err)
        self.assertIn("bench: mismatch: the GPU results differ from the CPU results", err)
        self.assertFalse(os.path.exists(csv_path) or os.path.exists(png_path))


if __name__ == "__main__":
    unittest.main()
