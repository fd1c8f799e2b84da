"""The benchmark in its smoke mode: it finishes, writes a well-formed CSV and
a PNG, and its correctness check can fail. No timing is asserted."""

import csv
import os
import struct
import tempfile
import unittest

from xharness import VirtualDisplay

BENCH = os.environ["BENCH"]
COLUMNS = ["kernel", "width", "height", "texels", "first_pass_ms", "median_pass_ms",
           "gpu_pass_ms", "ns_per_texel", "gb_per_s", "cpu_one_core_gb_per_s",
           "cpu_all_cores_gb_per_s", "memcpy_gb_per_s", "upload_gb_per_s",
           "read_back_gb_per_s", "mismatches"]


class BenchSmokeTest(unittest.TestCase):
    def run_bench(self, *extra):
        folder = tempfile.mkdtemp()
        paths = os.path.join(folder, "bench.csv"), os.path.join(folder, "bench.png")
        with VirtualDisplay() as x:
            result = x.run([BENCH, "--smoke", "--csv", paths[0], "--png", paths[1], *extra],
                           timeout=300)
        return result, paths

    def read_csv(self, path):
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], COLUMNS)
        records = [dict(zip(COLUMNS, row)) for row in rows[1:]]
        for row in rows[1:]:
            self.assertEqual(len(row), len(COLUMNS), row)
        return records

    def test_smoke_run_writes_csv_and_png(self):
        result, (csv_path, png_path) = self.run_bench()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        records = self.read_csv(csv_path)
        self.assertEqual({r["kernel"] for r in records}, {"add", "saxpy", "stencil"})
        self.assertEqual(len(records), 9)
        for r in records:
            self.assertEqual(int(r["texels"]), int(r["width"]) * int(r["height"]))
            for column in COLUMNS[4:-1]:
                if column == "gpu_pass_ms" and r[column] == "NA":
                    continue
                self.assertGreater(float(r[column]), 0, (column, r))
            self.assertEqual(r["mismatches"], "0")
        with open(png_path, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (1000, 650))
        # Figures on standard output, progress on standard error.
        out = result.stdout.decode()
        self.assertIn("GL_RENDERER: ", out)
        self.assertNotIn("bench: ", out)
        self.assertIn("bench: add", result.stderr.decode())

    def test_wrong_reference_is_a_mismatch(self):
        result, (csv_path, _) = self.run_bench("--wrong-reference")
        self.assertEqual(result.returncode, 1)
        self.assertIn("mismatch", result.stderr.decode())
        self.assertTrue(all(r["mismatches"] == "1" for r in self.read_csv(csv_path)))


if __name__ == "__main__":
    unittest.main()
