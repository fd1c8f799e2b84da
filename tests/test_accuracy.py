"""bench/accuracy.py: its ULP scale, the GPU's error where it is small, the whole report
against the validation data it reads, and a failing gpgpu-run; neither run leaves files."""

import importlib.util
import math
import os
import re
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from headless import headless_env

SCRIPT = os.path.join(os.environ["SOURCE_DIR"], "bench", "accuracy.py")
RUN = os.environ["GPGPU_RUN"]
BUILD = os.environ["GPGPU_BUILD"]
_spec = importlib.util.spec_from_file_location("accuracy", SCRIPT)
accuracy = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(accuracy)

FUNCTIONS = ["sin", "cos", "exp", "log", "tan", "atan"]
# The GPU's sin and tan on normal inputs in [-pi, pi] were 1 and 2 ULP off at worst here;
# four times the worse leaves room for another Mesa without hiding a broken range reduction.
SMALL_ARGUMENT_ULP = 8


def table_rows(out, header):
    """The cells of a Markdown table's body, found by its header line."""
    lines = out.splitlines()
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip("|").split("|")])
    return rows


def run_script(build, headless):
    """The script as the README runs it, headless, with a temporary folder of its own
    that must be empty again afterwards."""
    tmp = tempfile.mkdtemp()
    try:
        result = subprocess.run(["/usr/bin/python3", "-B", SCRIPT, build],
                                env=dict(headless, TMPDIR=tmp), capture_output=True, text=True,
                                timeout=300)
        assert os.listdir(tmp) == [], "files left behind"
    finally:
        shutil.rmtree(tmp)
    return result


_f = np.float32
_tiny = np.uint32(1).view(np.float32)


@pytest.mark.parametrize("a, b, ulps", [
    (_f(1), np.nextafter(_f(1), _f(2)), 1), (_f(1), _f(2), 2 ** 23), (-_tiny, _tiny, 2),
    (_f(0), -_f(0), 0), (-_f(1), _f(1), 2 * 0x3F800000), (np.finfo(_f).max, _f(np.inf), 1)])
def test_ulp_distance_counts_the_floats_between(a, b, ulps):
    assert accuracy.ulp_distance(a, b) == ulps
    assert accuracy.ulp_distance(b, a) == ulps


# An independent check of the scale and of reading the data: NumPy's tests hold its
# float32 functions to the last column.
@pytest.mark.parametrize("glsl_name, numpy_name", accuracy.FUNCTIONS)
def test_numpy_is_within_the_tolerance_its_own_data_allow(glsl_name, numpy_name):
    inputs, expected, allowed = accuracy.read_rows(numpy_name)
    normal = [accuracy.special_kind(x, e) is None for x, e in zip(inputs, expected)]
    assert sum(normal) > 50
    errors = accuracy.ulp_distance(accuracy.on_numpy(numpy_name, inputs[normal]),
                                   expected[normal])
    assert errors.max() <= allowed[normal].max()


@pytest.mark.parametrize("name", ["sin", "tan"])
def test_small_arguments_on_the_gpu(name):
    with tempfile.TemporaryDirectory() as folder:
        inputs, expected, _ = accuracy.read_rows(name)
        # The normal rows in [-pi, pi], and the zeros and denormals beside them.
        subset = np.abs(inputs) <= math.pi
        r = accuracy.measure(RUN, folder, name, name, inputs[subset], expected[subset])
        specials = sum(k is not None for k in r["kinds"])
        assert r["rows"] > 10
        tiny = np.abs(inputs[subset]) < np.finfo(np.float32).tiny
        assert tiny.sum() > 0
        assert all(k is not None for k, t in zip(r["kinds"], tiny) if t)
        assert r["rows"] + specials == subset.sum()
        assert len(r["gpu_ulp"]) == r["rows"]
        assert r["gpu_ulp"].max() <= SMALL_ARGUMENT_ULP


@pytest.fixture(scope="module")
def report():
    """The whole report on this build, run once for the checks below."""
    result = run_script(BUILD, headless_env())
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_report_accounts_for_every_row(report):
    out = report
    table = table_rows(out, accuracy.TABLE_HEADER)
    assert [row[0] for row in table] == FUNCTIONS
    # The loop lines add up, and a loop below the cap runs in full.
    loops = re.search(r"two loops of 40000 in one kernel: (\d+) and (\d+), together (\d+)",
                      out)
    assert loops is not None, out
    first, second, together = map(int, loops.groups())
    assert first == 40000
    assert first + second == together
    assert "## Denormals" in out


@pytest.mark.parametrize("glsl_name, numpy_name", accuracy.FUNCTIONS)
def test_report_row(report, glsl_name, numpy_name):
    out = report
    table = table_rows(out, accuracy.TABLE_HEADER)
    row = table[[r[0] for r in table].index(glsl_name)]
    specials = table_rows(out, "| function | input | rows | correct result | GPU returns "
                               "| NumPy returns |")
    gpu_max, gpu_median, numpy_max, numpy_median = map(float, row[2:])
    assert gpu_median <= gpu_max
    assert numpy_median <= numpy_max
    # Normal rows in the table and special rows in theirs make up the file.
    inputs, expected, _ = accuracy.read_rows(numpy_name)
    normal = sum(accuracy.special_kind(x, e) is None for x, e in zip(inputs, expected))
    assert int(row[1]) == normal
    special = sum(int(s[2]) for s in specials if s[0] == glsl_name)
    assert normal + special == len(inputs)


def test_a_failing_gpgpu_run_fails_the_script(headless):
    build = tempfile.mkdtemp()
    try:
        tool = accuracy.tool_path(build)
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho 'no context here' >&2\nexit 3\n")
        os.chmod(tool, 0o755)
        result = run_script(build, headless)
    finally:
        shutil.rmtree(build)
    assert result.returncode != 0
    assert "status 3" in result.stderr
    assert "no context here" in result.stderr
    assert accuracy.TABLE_HEADER not in result.stdout
