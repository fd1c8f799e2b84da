"""The benchmark's rows for array formats: a one-channel field against the
same packed into four channels, and a uint8 photo against NumPy.

- formats, heat: an iterated 5-point heat stencil on an (H, W) float32 field
  against the same field packed as (H, W, 4) (np.repeat, as a user of four
  channels only had to), and against NumPy's whole-array loop; each a whole
  process from its NumPy field to its NumPy result, timed inside (start-up
  and compile left out) with its peak memory. The one-channel result must
  equal every channel of the packed one, bit for bit, and NumPy's to
  float32 rounding.
- formats, blur: a 3 x 3 box blur of a 1920 x 1080 RGB uint8 photo, NumPy
  in and NumPy out, against NumPy's best whole-array code (nine shifted
  slices of an edge-padded copy summed in uint16, then rounded); the two
  may differ by one where a ninth falls halfway.

bench/python_rows.py calls these; they return rows in its CSV form.
"""

import os
import subprocess
import sys

import numpy as np

HEAT_STEP = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
             " vec4 c = texture2D(u, location);\n"
             " gl_FragColor = c + 0.2 * (((texture2D(u, location - dx) + texture2D(u, location + dx))"
             " + texture2D(u, location - dy)) + texture2D(u, location + dy) - 4.0 * c);\n")

# One process: argv = field.npy, steps, result.npy, how ("grey", "packed", "numpy").
HEAT_JOB = """
import sys, time
import numpy as np
field, steps, how = np.load(sys.argv[1]), int(sys.argv[2]), sys.argv[4]
if how == "numpy":
    start = time.perf_counter()
    u = field
    f = np.float32(0.2)
    for _ in range(steps):
        p = np.pad(u, 1, mode="edge")
        u = u + f * (((p[1:-1, :-2] + p[1:-1, 2:]) + p[:-2, 1:-1]) + p[2:, 1:-1] - np.float32(4) * u)
    result = u
else:
    import gpgpu
    ctx = gpgpu.Context()
    k = ctx.kernel(%r, inputs=("u",))
    k.iterate(2, {"result": "u"}, u=ctx.array(field[:16, :16]))  # built before the clock
    start = time.perf_counter()
    data = field if how == "grey" else np.repeat(field[..., None], 4, 2)
    result = k.iterate(steps, {"result": "u"}, u=ctx.array(data)).numpy()
seconds = time.perf_counter() - start
np.save(sys.argv[3], result)
print(seconds)
""" % HEAT_STEP

BLUR = (" vec2 dx = vec2(pScale.x, 0.0), dy = vec2(0.0, pScale.y);\n"
        " vec4 s = vec4(0.0);\n"
        " for (int j = -1; j <= 1; j++)\n"
        "   for (int i = -1; i <= 1; i++)\n"
        "     s += texture2D(p, location + float(i) * dx + float(j) * dy);\n"
        " gl_FragColor = s / 9.0;\n")


def numpy_blur(photo):
    """The best whole-array code a NumPy user writes for it."""
    p = np.pad(photo, ((1, 1), (1, 1), (0, 0)), mode="edge").astype(np.uint16)
    h, w = photo.shape[:2]
    s = sum(p[j:j + h, i:i + w] for j in range(3) for i in range(3))
    return ((s * 2 + 9) // 18).astype(np.uint8)  # round(s / 9), halves up


def whole_process(args, env):
    """(seconds it prints, peak MiB) of one process run to its end. The peak
    comes from /usr/bin/time: Linux carries a process's peak resident size
    over exec, so a child forked straight from this Python would report
    this process's."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, capture_output=True,
                            text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.strip()))
    return float(result.stdout), int(result.stderr.split()[-1]) / 1024.0


def heat_rows(side, steps, rounds, env, folder):
    """The three processes in turn, after a warm-up round; medians."""
    field = np.random.default_rng(3).uniform(0, 1, (side, side)).astype(np.float32)
    field[side // 3:side // 2, side // 4:side // 2] = 4.0
    source = os.path.join(folder, "field.npy")
    np.save(source, field)
    hows = ("grey", "packed", "numpy")
    measured = {how: [] for how in hows}
    for i in range(rounds + 1):
        for how in hows:
            job = [sys.executable, "-c", HEAT_JOB, source, str(steps),
                   os.path.join(folder, how + ".npy"), how]
            result = whole_process(job, env)
            if i:
                measured[how].append(result)
    grey, packed, numpy = (np.load(os.path.join(folder, how + ".npy")) for how in hows)
    mismatches = int(np.count_nonzero(packed != grey[..., None]))
    mismatches += int(np.count_nonzero(np.abs(grey - numpy) > 1e-5 * np.abs(numpy) + 1e-6))
    seconds = {how: float(np.median([t for t, _ in measured[how]])) for how in hows}
    mib = {how: float(np.median([m for _, m in measured[how]])) for how in hows}
    return [dict(group="formats", case="heat x%d, (H, W) against (H, W, 4)" % steps,
                 width=side, height=side, bytes=4 * side * side,
                 other_is="the field packed as (H, W, 4)", mismatches=mismatches,
                 toolkit_s=seconds["grey"], other_s=seconds["packed"], numpy_s=seconds["numpy"],
                 toolkit_mib=mib["grey"], other_mib=mib["packed"], numpy_mib=mib["numpy"])]


def blur_row(ctx, width, height, series, seconds, interleaved, timed):
    """NumPy in, NumPy out, per call, against NumPy's own."""
    photo = np.random.default_rng(8).integers(0, 256, (height, width, 3), dtype=np.uint8)
    blur = ctx.kernel(BLUR, inputs=("p",))
    got = [None]

    def gpu():
        got[0] = blur(p=ctx.array(photo)).numpy()

    def cpu():
        numpy_blur(photo)

    m = interleaved({"gpgpu": timed(gpu), "numpy": timed(cpu)}, series, seconds)
    want = numpy_blur(photo)
    result = got[0]
    mismatches = int(result.size if result.shape != want.shape or result.dtype != np.uint8
                     else np.count_nonzero(np.abs(result.astype(int) - want) > 1))
    return dict(group="formats", case="3x3 box blur, RGB uint8, NumPy in and out",
                width=width, height=height, bytes=3 * width * height, toolkit_s=m["gpgpu"],
                numpy_s=m["numpy"], other_s="", other_is="", mismatches=mismatches)


# One Gray-Scott run: argv = state.npy, steps, result.npy, threads ("auto":
# gpgpu.threads_for the state's shape; "default": llvmpipe's own), body,
# prelude. Prints the seconds of upload, steps and read-back.
GRAY_SCOTT_JOB = """
import os, sys, time
import numpy as np
import gpgpu
state, steps, threads = np.load(sys.argv[1]), int(sys.argv[2]), sys.argv[4]
ctx = gpgpu.Context(threads=gpgpu.threads_for(state.shape) if threads == "auto"
                    else os.cpu_count())
k = ctx.kernel(sys.argv[5], inputs=("s",), prelude=sys.argv[6])
k.iterate(2, {"result": "s"}, s=ctx.array(state, edge="wrap"))  # built before the clock
start = time.perf_counter()
result = k.iterate(steps, {"result": "s"}, s=ctx.array(state, edge="wrap")).numpy()
seconds = time.perf_counter() - start
np.save(sys.argv[3], result)
print(seconds)
"""


# A 2 x 1 pass into a kept array read back, CALLS times: argv = calls,
# threads ("auto" or "default"), body. Prints the seconds a call.
CALL_JOB = """
import os, sys, time
import numpy as np
import gpgpu
calls, threads = int(sys.argv[1]), sys.argv[2]
ctx = gpgpu.Context(threads=gpgpu.threads_for((1, 2)) if threads == "auto"
                    else os.cpu_count())
add = ctx.kernel(sys.argv[3], inputs=("x",))
x = np.arange(8, dtype=np.float32).reshape(1, 2, 4)
xg, rg, out = ctx.array(x), ctx.empty(x.shape), np.zeros_like(x)
for _ in range(100):
    add(x=xg, out=rg)
    rg.read(out)
start = time.perf_counter()
for _ in range(calls):
    add(x=xg, out=rg)
    rg.read(out)
seconds = (time.perf_counter() - start) / calls
assert np.array_equal(out, x + np.float32(0.5)), out
print(seconds)
"""


def call_threads_row(calls, rounds, env, body):
    """A 2 x 1 pass read back, in whole processes with the threads the
    library chooses for its size (none: the calling thread draws) against
    llvmpipe's own count; the time a call, medians."""
    env = {k: v for k, v in env.items() if k != "LP_NUM_THREADS"}
    measured = {how: [] for how in ("auto", "default")}
    for i in range(rounds + 1):
        for how in measured:
            result = whole_process([sys.executable, "-c", CALL_JOB, str(calls), how, body], env)
            if i:
                measured[how].append(result[0])
    import gpgpu
    return dict(group="formats", case="2x1 pass read back, threads for its size (%d) against %d"
                % (gpgpu.threads_for((1, 2)), os.cpu_count()), width=2, height=1, bytes=64,
                toolkit_s=float(np.median(measured["auto"])),
                other_s=float(np.median(measured["default"])),
                other_is="llvmpipe's threads, one a core", numpy_s="", mismatches=0)


def threads_row(side, steps, rounds, env, folder, body, prelude, start):
    """Gray-Scott as whole processes with the threads the library chooses
    for its size against llvmpipe's own count (a thread a core); the two
    must agree bit for bit."""
    source = os.path.join(folder, "grayscott.npy")
    np.save(source, start)
    env = {k: v for k, v in env.items() if k != "LP_NUM_THREADS"}
    measured = {how: [] for how in ("auto", "default")}
    for i in range(rounds + 1):
        for how in measured:
            job = [sys.executable, "-c", GRAY_SCOTT_JOB, source, str(steps),
                   os.path.join(folder, "gs-%s.npy" % how), how, body, prelude]
            result = whole_process(job, env)
            if i:
                measured[how].append(result[0])
    auto, default = (np.load(os.path.join(folder, "gs-%s.npy" % how)) for how in measured)
    import gpgpu
    return dict(group="formats", case="Gray-Scott x%d, threads for its size (%d) against %d" % (
                    steps, gpgpu.threads_for(start.shape), os.cpu_count()),
                width=side, height=side, bytes=start.nbytes, toolkit_s=float(np.median(
                    measured["auto"])), other_s=float(np.median(measured["default"])),
                other_is="llvmpipe's threads, one a core", numpy_s="",
                mismatches=int(np.count_nonzero(auto != default)))
