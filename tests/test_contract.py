"""One table of mistakes through every front end: the C++ library (the probe),
the Python module, gpgpu-run and gpgpu.dask each refuse it with the same kind
and the library's own sentence, and none builds a GL program for it."""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import gpgpu
from headless import headless_env

PROBE = os.environ["PROBE"]
RUN = os.environ["GPGPU_RUN"]
HEADLESS = headless_env()
WRITE = " gl_FragColor = vec4(1.0);"
READ = " gl_FragColor = texture2D(x, location);"
STEP = " for (int i = 0; i < 4; i += 0) {}\n gl_FragColor = vec4(1.0);"
NINE = tuple("abcdefghi")
# The table's cases, each a mistake every front end that has the words for it makes.
CASES = ("reserved", "generated", "pass", "type", "int", "edge", "reduction", "grids", "nine",
         "output-input", "step", "dtype", "channels", "format", "passes", "feedback")


def library_table():
    """The C++ column: {case: (kind, sentence)}, with the programs unchanged."""
    out = subprocess.run([PROBE, "contract"], env=headless_env(PROBE_HEADLESS="1"),
                         capture_output=True, check=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        name, kind, sentence, before, after = line.split("\t")
        table[name] = (kind, sentence, before == after)
    return table


def python_mistakes(ctx):
    """Each case as a Python call (None where the front end cannot make it)."""
    x = ctx.zeros((2, 4, 4))
    small = ctx.zeros((2, 2, 4))
    reads = ctx.kernel(READ, inputs=("x",))
    reads(x=x)  # built before the counts are taken
    take_int = ctx.kernel(" gl_FragColor = vec4(float(n));", params={"n": "int"})
    return {
        "reserved": lambda: ctx.kernel(WRITE, inputs=("float",)),
        "generated": lambda: ctx.kernel(WRITE, inputs=("x",), params={"xScale": "float"}),
        "pass": lambda: ctx.kernel(WRITE, params={"passNumber": "int"}),
        "type": lambda: ctx.kernel(WRITE, params={"n": "double"}),
        "int": lambda: take_int(n=2 ** 31, shape=(2, 4, 4)),
        "edge": lambda: ctx.zeros((2, 4, 4), edge="bounce"),
        "reduction": lambda: ctx.reduction(WRITE, op="mean"),
        "grids": lambda: reads(x=small, out=x),
        "nine": lambda: ctx.kernel(" out_a = vec4(1.0);", outputs=NINE),
        "output-input": lambda: ctx.kernel(" out_x = vec4(1.0);", inputs=("x",), outputs=("x",)),
        "step": lambda: ctx.kernel(STEP),
        "dtype": lambda: ctx.array(np.zeros((2, 4, 4), np.int64)),
        "channels": lambda: ctx.zeros((2, 4, 5)),
        "format": None,  # formats come from the dtype and shape
        "passes": lambda: reads.iterate(0, {"result": "x"}, x=x),
        "feedback": lambda: reads.iterate(2, {"result": "y"}, x=x),
    }


def run_arguments(folder):
    """Each case as gpgpu-run's arguments (None where it has no such words)."""
    x = os.path.join(folder, "x.npy")
    small = os.path.join(folder, "small.npy")
    int64 = os.path.join(folder, "int64.npy")
    five = os.path.join(folder, "five.npy")
    np.save(x, np.zeros((2, 4, 4), np.float32))
    np.save(small, np.zeros((2, 2, 4), np.float32))
    np.save(int64, np.zeros((2, 4), np.int64))
    np.save(five, np.zeros((2, 4, 5), np.float32))
    out = "-o", "result=" + os.path.join(folder, "r.npy")
    return {
        "reserved": ["float=" + x, *out, "-k", WRITE],
        "generated": ["x=" + x, *out, "--param", "xScale=1", "-k", WRITE],
        "pass": ["x=" + x, *out, "--param-int", "passNumber=1", "-k", WRITE],
        "type": None,  # types come from the values
        "int": ["x=" + x, *out, "--param-int", "n=2147483648", "-k", WRITE],
        "edge": ["x=" + x, *out, "--edges", "x=bounce", "-k", READ],
        "reduction": ["x=" + x, "--reduce", "mean"],
        "grids": ["x=" + small, *out, "--size", "4x2", "-k", READ],
        "nine": ["x=" + x] + [a for n in NINE for a in ("-o", n + "=" + os.path.join(folder, n))]
                + ["-k", " out_a = vec4(1.0);"],
        "output-input": ["x=" + x, "-o", "x=" + os.path.join(folder, "y.npy"), "-k", READ],
        "step": ["x=" + x, *out, "-k", STEP],
        # An array's element type and shape, from the .npy file's dtype and shape.
        "dtype": ["x=" + int64, *out, "-k", READ],
        "channels": ["x=" + five, *out, "-k", READ],
        "format": None,  # formats come from the dtype and shape
        "passes": ["x=" + x, *out, "--iterations", "0", "--feedback", "x", "-k", READ],
        "feedback": ["x=" + x, *out, "--iterations", "2", "--feedback", "result=y", "-k", READ],
    }


def dask_mistakes():
    """Each case through gpgpu.dask, computed by Dask's synchronous scheduler
    in a process of its own, whose GL context is gpgpu.dask's (None where Dask
    has no such words: its types come from the values, its arrays share a shape)."""
    import dask
    import dask.array as da
    import gpgpu.dask as gd

    x = da.zeros((4, 4, 4), chunks=(2, 2, 4), dtype=np.float32)

    def compute(make):
        with dask.config.set(scheduler="synchronous"):
            return make().compute()
    return {
        "reserved": lambda: compute(lambda: gd.map_blocks(WRITE, {"float": x})),
        "generated": lambda: compute(lambda: gd.map_blocks(WRITE, {"x": x},
                                                           params={"xScale": 1.0})),
        "pass": lambda: compute(lambda: gd.map_blocks(WRITE, {"x": x}, params={"passNumber": 1})),
        "type": None,
        "int": lambda: compute(lambda: gd.map_blocks(WRITE, {"x": x}, params={"n": 2 ** 31})),
        "edge": lambda: compute(lambda: gd.map_blocks(READ, {"x": x}, edges={"x": "bounce"})),
        "reduction": lambda: compute(lambda: gd.reduce(x, "mean")),
        "grids": None,
        "nine": lambda: compute(lambda: gd.map_blocks(" out_a = vec4(1.0);", {"x": x},
                                                      outputs=NINE)[0]),
        "output-input": lambda: compute(lambda: gd.map_blocks(" out_x = vec4(1.0);", {"x": x},
                                                              outputs=("x",))),
        "step": lambda: compute(lambda: gd.map_blocks(STEP, {"x": x})),
        "dtype": lambda: compute(lambda: gd.map_blocks(READ, {"x": x.astype(np.int64)})),
        "channels": lambda: compute(lambda: gd.map_blocks(READ, {"x": da.zeros((2, 4, 5))})),
        "format": None,
        "passes": lambda: compute(lambda: gd.iterate(READ, {"x": x}, 0, 1)),
        "feedback": None,  # each state array feeds itself
    }


@pytest.fixture(scope="module")
def library():
    return library_table()


def expected(library, case):
    kind, sentence, unchanged = library[case]
    assert kind == "MISUSE", case
    assert unchanged, "%s built a GL program" % case
    return sentence


@pytest.fixture(scope="module")
def run_folder():
    with tempfile.TemporaryDirectory() as folder:
        yield folder


def test_every_front_end_has_the_cases(library, run_folder):
    assert set(library) == set(CASES)
    assert set(run_arguments(run_folder)) == set(CASES)
    assert set(dask_mistakes()) == set(CASES)


@pytest.mark.parametrize("case", CASES)
def test_the_library_refuses_each_case(library, case):
    expected(library, case)


@pytest.fixture(scope="module")
def python_calls():
    with gpgpu.Context() as ctx:
        yield ctx, python_mistakes(ctx)


@pytest.mark.parametrize("case", CASES)
def test_python(library, python_calls, case):
    ctx, calls = python_calls
    assert set(calls) == set(CASES)
    if calls[case] is None:
        pytest.skip("no Python call makes this mistake")
    before = (ctx.programs_built, ctx.gl_objects()["programs"])
    with pytest.raises(gpgpu.MisuseError) as caught:
        calls[case]()
    assert str(caught.value) == expected(library, case)
    assert (ctx.programs_built, ctx.gl_objects()["programs"]) == before


@pytest.mark.parametrize("case", CASES)
def test_gpgpu_run(library, run_folder, case):
    arguments = run_arguments(run_folder)[case]
    if arguments is None:
        pytest.skip("gpgpu-run has no words for this mistake")
    result = subprocess.run([RUN, *arguments], env=HEADLESS, capture_output=True, text=True)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("gpgpu-run: "), lines[0]
    assert expected(library, case) in lines[0]


@pytest.fixture(scope="module")
def dask_refusals():
    result = subprocess.run([sys.executable, "-B", __file__, "dask"], env=HEADLESS,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    refused = json.loads(result.stdout)
    assert set(refused) == {c for c, call in dask_mistakes().items() if call}
    return refused


@pytest.mark.parametrize("case", CASES)
def test_dask(library, dask_refusals, case):
    if dask_mistakes()[case] is None:
        pytest.skip("Dask has no words for this mistake")
    kind, sentence = dask_refusals[case]
    # A refusal of Python's own kind that is a MisuseError counts (DtypeError).
    assert issubclass(getattr(gpgpu, kind, type(None)), gpgpu.MisuseError), kind
    assert sentence == expected(library, case)


def refuse_in_dask():
    """The Dask column, printed as JSON: {case: [exception class, sentence]}."""
    refused = {}
    for case, call in dask_mistakes().items():
        if call is None:
            continue
        try:
            call()
            refused[case] = ["none", ""]
        except Exception as error:  # noqa: BLE001 - the class is what is compared
            refused[case] = [type(error).__name__, str(error)]
    print(json.dumps(refused))


# The Dask column's own process (test_dask's child).
if __name__ == "__main__" and sys.argv[1:] == ["dask"]:
    refuse_in_dask()
