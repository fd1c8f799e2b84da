#!/usr/bin/python3
"""How accurate the GLSL builtins are on this renderer, measured.

For sin, cos, exp, log, tan and atan, every float32 row of NumPy's own
validation data (an input and its correctly rounded result, both as bit
patterns) goes through gpgpu-run in one run a function, and through NumPy on
the CPU; both are scored in ULPs against the correctly rounded result. Rows
whose input or correct result is not a normal number (NaN, infinities, zeros,
denormals, inputs outside the domain, results that overflow or underflow) say
nothing about rounding, so they are kept out of the ULP figures and shown as
what each side returns. Two limits of the renderer follow: whether denormals
are flushed to zero, and how the cap on loop iterations is shared.

Everything goes to standard output as Markdown; a gpgpu-run that fails ends
the script with status 1.

usage: bench/accuracy.py [BUILD_DIR]   (default: build)
"""

import collections
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

DATA = "/usr/lib/python3/dist-packages/numpy/core/tests/data/umath-validation-set-%s.csv"
# (GLSL name, name in NumPy's data and in NumPy)
FUNCTIONS = [("sin", "sin"), ("cos", "cos"), ("exp", "exp"), ("log", "log"), ("tan", "tan"),
             ("atan", "arctan")]
# Texels a row of the packed input; the last row is padded.
WIDTH = 64
# A value inside every function's domain, for the padding nobody reads.
PAD = np.float32(0.5)
TABLE_HEADER = ("| function | rows | GPU max ULP | GPU median ULP | NumPy max ULP "
                "| NumPy median ULP |")
SMALLEST_NORMAL = np.finfo(np.float32).tiny


class RunFailed(Exception):
    pass


def tool_path(build):
    return os.path.join(build, "tools", "gpgpu-run", "gpgpu-run")


def read_rows(numpy_name):
    """The float32 rows of one validation file: inputs and correct results as float32, and
    the error in ULPs that NumPy's own tests allow its implementation on each row."""
    inputs, expected, allowed = [], [], []
    with open(DATA % numpy_name) as f:
        for line in f:
            fields = line.strip().split(",")
            if fields[0] != "np.float32":
                continue  # the header, comments and the float64 rows
            inputs.append(int(fields[1], 16))
            expected.append(int(fields[2], 16))
            allowed.append(int(fields[3]))
    return (np.array(inputs, np.uint32).view(np.float32),
            np.array(expected, np.uint32).view(np.float32), np.array(allowed))


def ulp_distance(a, b):
    """ULPs between float32 arrays: the bit patterns as sign and magnitude, laid on one
    integer line so that neighbouring floats are one apart and +0 and -0 meet."""
    def line(x):
        bits = np.asarray(x, np.float32).view(np.int32).astype(np.int64)
        return np.where(bits < 0, -(bits & 0x7FFFFFFF), bits)
    return np.abs(line(a) - line(b))


def special_kind(x, expected):
    """Why a row is kept out of the ULP figures, or None for a normal row."""
    if np.isnan(x):
        return "NaN"
    if np.isinf(x):
        return "+inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if np.signbit(x) else "+0"
    if abs(x) < SMALLEST_NORMAL:
        return "denormal < 0" if x < 0 else "denormal > 0"
    if np.isnan(expected):
        return "outside the domain"
    if np.isinf(expected):
        return "result overflows"
    if expected == 0:
        return "result is 0"
    if abs(expected) < SMALLEST_NORMAL:
        return "result is a denormal"
    return None


KIND_ORDER = ["NaN", "+inf", "-inf", "+0", "-0", "denormal > 0", "denormal < 0",
              "outside the domain", "result overflows", "result is a denormal", "result is 0"]


def run_kernel(run, folder, body, inputs, name="out"):
    """One gpgpu-run of `body` over the named (H, W, 4) float32 arrays; the result array."""
    args = [run]
    for input_name, array in inputs.items():
        path = os.path.join(folder, input_name + ".npy")
        np.save(path, array)
        args.append("%s=%s" % (input_name, path))
    out = os.path.join(folder, name + ".npy")
    try:
        result = subprocess.run(args + ["-o", "%s=%s" % (name, out), "--kernel", body],
                                capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RunFailed("%s: %s" % (run, e))
    if result.returncode != 0:
        raise RunFailed("%s ended with status %d:\n%s%s" % (
            run, result.returncode, result.stdout, result.stderr))
    return np.load(out)


def on_gpu(run, folder, glsl_name, values):
    """`glsl_name` of every value, on the GPU: four values a texel, WIDTH texels a row."""
    values = np.asarray(values, np.float32)
    rows = max(1, math.ceil(len(values) / (4 * WIDTH)))
    packed = np.full(rows * WIDTH * 4, PAD, np.float32)
    packed[:len(values)] = values
    out = run_kernel(run, folder, " gl_FragColor = %s(texture2D(x, location));" % glsl_name,
                     {"x": packed.reshape(rows, WIDTH, 4)}, glsl_name)
    return out.reshape(-1)[:len(values)]


def on_numpy(numpy_name, values):
    with np.errstate(all="ignore"):
        return getattr(np, numpy_name)(np.asarray(values, np.float32))


def measure(run, folder, glsl_name, numpy_name, inputs, expected):
    """The GPU's and NumPy's results on these rows and their ULP figures on the normal ones."""
    gpu = on_gpu(run, folder, glsl_name, inputs)
    cpu = on_numpy(numpy_name, inputs)
    kinds = [special_kind(x, e) for x, e in zip(inputs, expected)]
    normal = np.array([k is None for k in kinds], bool)
    gpu_ulp = ulp_distance(gpu[normal], expected[normal])
    cpu_ulp = ulp_distance(cpu[normal], expected[normal])
    return {
        "function": glsl_name, "inputs": inputs, "expected": expected, "gpu": gpu, "numpy": cpu,
        "kinds": kinds, "normal": normal, "gpu_ulp": gpu_ulp, "numpy_ulp": cpu_ulp,
        "rows": int(normal.sum()), "special_rows": len(kinds) - int(normal.sum()),
    }


def describe(values, inputs):
    """What a set of results is, in a few words: repeated values counted, a result equal to
    its input named as such, a spread of finite results given as a range."""
    labels = collections.Counter()
    finite = []
    for v, x in zip(values, inputs):
        if np.isnan(v):
            labels["NaN"] += 1
        elif np.isinf(v):
            labels["+inf" if v > 0 else "-inf"] += 1
        elif v.view(np.uint32) == x.view(np.uint32) and x != 0:
            labels["x"] += 1
        elif v == 0:
            labels["-0" if np.signbit(v) else "0"] += 1
        elif abs(v) < SMALLEST_NORMAL:
            labels["a denormal"] += 1
        else:
            finite.append(float(v))
    if finite:
        distinct = sorted(set(finite))
        label = ("%.9g" % distinct[0] if len(distinct) == 1
                 else "%.3g to %.3g" % (distinct[0], distinct[-1]))
        labels[label] = len(finite)
    total = len(values)
    return ", ".join(k if n == total else "%s (%d)" % (k, n) for k, n in labels.most_common())


def table(results):
    lines = [TABLE_HEADER, "|---|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %d | %d | %g | %d | %g |" % (
            r["function"], r["rows"], r["gpu_ulp"].max(), np.median(r["gpu_ulp"]),
            r["numpy_ulp"].max(), np.median(r["numpy_ulp"])))
    return "\n".join(lines)


# Parts of the normal rows where the GPU's error behaves differently: the periodic
# functions with and without range reduction, exp as its error grows with abs(x), and log
# and atan near their zeros, where an absolute error is many ULPs of a small result.
RANGES = [
    ("sin", "abs(x) <= pi", lambda x: np.abs(x) <= math.pi),
    ("sin", "abs(x) > pi", lambda x: np.abs(x) > math.pi),
    ("cos", "abs(x) <= pi", lambda x: np.abs(x) <= math.pi),
    ("cos", "abs(x) > pi", lambda x: np.abs(x) > math.pi),
    ("tan", "abs(x) <= pi", lambda x: np.abs(x) <= math.pi),
    ("tan", "abs(x) > pi", lambda x: np.abs(x) > math.pi),
    ("exp", "abs(x) <= 10", lambda x: np.abs(x) <= 10),
    ("exp", "abs(x) > 10", lambda x: np.abs(x) > 10),
    ("log", "0.5 <= x <= 2", lambda x: (x >= 0.5) & (x <= 2)),
    ("log", "x < 0.5 or x > 2", lambda x: (x < 0.5) | (x > 2)),
    ("atan", "abs(x) <= 0.1", lambda x: np.abs(x) <= 0.1),
    ("atan", "0.1 < abs(x) <= 1", lambda x: (np.abs(x) > 0.1) & (np.abs(x) <= 1)),
    ("atan", "abs(x) > 1", lambda x: np.abs(x) > 1),
]


def range_table(results):
    by_name = {r["function"]: r for r in results}
    lines = ["| function | inputs | rows | GPU max ULP | GPU median ULP | NumPy max ULP "
             "| NumPy median ULP |", "|---|---|---:|---:|---:|---:|---:|"]
    for name, label, select in RANGES:
        r = by_name.get(name)
        if r is None:
            continue
        part = select(r["inputs"][r["normal"]])
        if not part.any():
            continue
        lines.append("| %s | %s | %d | %d | %g | %d | %g |" % (
            name, label, part.sum(), r["gpu_ulp"][part].max(), np.median(r["gpu_ulp"][part]),
            r["numpy_ulp"][part].max(), np.median(r["numpy_ulp"][part])))
    return "\n".join(lines)


def worst_rows(r, count=2):
    """Indices of the normal rows with the largest GPU error, one of each +-x pair."""
    order = np.argsort(-r["gpu_ulp"], kind="stable")
    x = np.abs(r["inputs"][r["normal"]])
    seen, picked = set(), []
    for i in order:
        if float(x[i]) not in seen:
            seen.add(float(x[i]))
            picked.append(i)
        if len(picked) == count:
            break
    return picked


def worst_table(results):
    lines = ["| function | x | correct result | GPU | GPU ULP | NumPy ULP |",
             "|---|---:|---:|---:|---:|---:|"]
    for r in results:
        x, e, g = (r[k][r["normal"]] for k in ("inputs", "expected", "gpu"))
        for i in worst_rows(r):
            lines.append("| %s | %.9g | %.9g | %.9g | %d | %d |" % (
                r["function"], x[i], e[i], g[i], r["gpu_ulp"][i], r["numpy_ulp"][i]))
    return "\n".join(lines)


def special_table(results):
    lines = ["| function | input | rows | correct result | GPU returns | NumPy returns |",
             "|---|---|---:|---|---|---|"]
    for r in results:
        groups = collections.defaultdict(list)
        for i, kind in enumerate(r["kinds"]):
            if kind is not None:
                groups[kind].append(i)
        for kind, rows in sorted(groups.items(), key=lambda g: KIND_ORDER.index(g[0])):
            x = r["inputs"][rows]
            lines.append("| %s | %s | %d | %s | %s | %s |" % (
                r["function"], kind, len(rows), describe(r["expected"][rows], x),
                describe(r["gpu"][rows], x), describe(r["numpy"][rows], x)))
    return "\n".join(lines)


DENORMAL = np.uint32(0x004B4716).view(np.float32)  # 6.9e-39, a denormal of the data sets


def denormal_limits(run, folder):
    """Denormals through the GPU's arithmetic: operands read from a texture, so the shader
    compiler cannot fold them, beside the same product written as constants."""
    x = np.array([[[DENORMAL, 1.0, 1e-38, 1e-3], [DENORMAL, 1048576.0, 0.0, 0.0]]], np.float32)
    out = run_kernel(run, folder,
                     " vec4 a = texture2D(x, vec2(0.25, 0.5)), b = texture2D(x, vec2(0.75, 0.5));\n"
                     " gl_FragColor = vec4(a.x, a.x * a.y, a.z * a.w, b.x * b.y);\n"
                     " if (location.x > 0.5) gl_FragColor = vec4(1e-38 * 1e-3);",
                     {"x": x}, "denormals")
    product = np.float32(1e-38) * np.float32(1e-3)  # NumPy keeps the denormal
    exact = [DENORMAL, DENORMAL, product, DENORMAL * np.float32(1048576), product]
    got = list(out[0, 0]) + [out[0, 1, 0]]
    what = ["denormal read from a texture and written back",
            "denormal * 1.0 (both from a texture)",
            "1e-38 * 1e-3 (both from a texture)",
            "denormal * 2^20 (both from a texture; the exact product is normal)",
            "1e-38 * 1e-3 written as constants in the source"]
    return [(w, np.float32(e), np.float32(g)) for w, e, g in zip(what, exact, got)]


# Loops whose trip counts come from the texture, so the compiler can neither unroll nor
# fold them: the first from channel x, the second from channel y, the third from z.
LOOPS = (" vec4 n = texture2D(x, location);\n"
         " float a = 0.0, b = 0.0, c = 0.0;\n"
         " for (int i = 0; i < int(n.x); i++) a += 1.0;\n"
         " for (int i = 0; i < int(n.y); i++) b += 1.0;\n"
         " for (int i = 0; i < int(n.z); i++) c += 1.0;\n"
         " gl_FragColor = vec4(a, b, c, a + b + c);")


def loop_limits(run, folder):
    """The loop cap: a single long loop, two loops of 40000 and a third after them in one
    kernel, and whether one texel's long loop shortens its neighbours' loops."""
    single = run_kernel(run, folder, LOOPS, {"x": np.array([[[100000, 0, 0, 0]]], np.float32)},
                        "single")[0, 0]
    chained = run_kernel(run, folder, LOOPS,
                         {"x": np.array([[[40000, 40000, 10, 0]]], np.float32)}, "chained")[0, 0]
    # Every texel runs 40000 in its second loop; one of them runs 60000 in its first.
    x = np.zeros((16, 16, 4), np.float32)
    x[..., 1] = 40000
    heavy = (5, 9)
    x[heavy + (0,)] = 60000
    grid = run_kernel(run, folder, LOOPS, {"x": x}, "neighbours")
    cut = np.argwhere(grid[..., 1] != 40000)
    others = [tuple(c) for c in cut if tuple(c) != heavy]
    return {
        "single": single[0],
        "chained": chained,
        "cut_texels": len(others),
        "cut_to": sorted(set(float(grid[tuple(c) + (1,)]) for c in others)),
        "block": ((cut[:, 1].max() - cut[:, 1].min() + 1, cut[:, 0].max() - cut[:, 0].min() + 1)
                  if len(cut) else (0, 0)),
        "untouched": int((grid[..., 1] == 40000).sum()),
    }


def bits(v):
    return "%.9g (0x%08x)" % (v, np.float32(v).view(np.uint32))


def report(results, denormals, loops):
    out = ["## Accuracy of the GLSL builtins", "",
           "ULP error against the correctly rounded float32 result, on the rows of NumPy's "
           "validation data whose input and result are normal numbers:", "",
           table(results), "", "The same rows in parts:", "", range_table(results), "",
           "The two worst rows of each function on the GPU:", "", worst_table(results), "",
           "Rows kept out of the figures above (x: the input itself):", "",
           special_table(results), "", "## Denormals", ""]
    for what, exact, got in denormals:
        out.append("- %s: GPU %s, exact %s" % (what, bits(got), bits(exact)))
    # Which rows tell what: the stored one, a denormal operand with a normal product, normal
    # operands with a denormal product, and the folded constants.
    kept = [denormals[i][2] == denormals[i][1] for i in (0, 3, 2, 4)]
    done = [("keeps", "kept", "kept", "keeps")[i] if k else
            ("flushes", "flushed to zero", "flushed to zero", "flushes")[i]
            for i, k in enumerate(kept)]
    out += ["", "A texture %s denormals; in the GPU's arithmetic denormal operands are %s and "
            "denormal results are %s; the shader compiler's constant folding %s them."
            % tuple(done)]
    single, chained = loops["single"], loops["chained"]
    w, h = loops["block"]
    out += ["", "## Loop cap", "",
            "- one loop of 100000 additions of 1.0: %g" % single,
            "- two loops of 40000 in one kernel: %g and %g, together %g; a third loop of 10 "
            "after them: %g" % (chained[0], chained[1], chained[0] + chained[1], chained[2]),
            "- one texel of 16 x 16 running 60000 in its first loop: the second loop of %d "
            "other texels (a block of %d x %d texels with it) is cut to %s; the %d texels "
            "outside keep their 40000" % (
                loops["cut_texels"], w, h, " and ".join("%g" % v for v in loops["cut_to"]),
                loops["untouched"]),
            "", "The cap is %s, and %s." % (
                "shared by all the loops of a kernel" if chained[0] + chained[1] < 80000
                else "one for each loop",
                "texels in one block of %d x %d share it" % (w, h) if loops["cut_texels"]
                else "each texel has its own")]
    return "\n".join(out)


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    run = tool_path(build)
    with tempfile.TemporaryDirectory(prefix="gpgpu-accuracy-") as folder:
        try:
            results = [measure(run, folder, g, n, *read_rows(n)[:2]) for g, n in FUNCTIONS]
            denormals = denormal_limits(run, folder)
            loops = loop_limits(run, folder)
        except RunFailed as e:
            print("accuracy: %s" % e, file=sys.stderr)
            return 1
    print(report(results, denormals, loops))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
