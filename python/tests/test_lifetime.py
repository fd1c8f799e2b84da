"""Contexts, arrays and kernels dropped in any order, on any thread; nothing
leaks over many calls. These make their own contexts, so they need that no
other module's context lives (each module's is closed at its end)."""

import gc
import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import gpgpu
from conftest import H, W, integers, resident_bytes

X = integers((H, W, 4), 30)
TWICE = "gl_FragColor = a * texture2D(x, location);"


def twice(ctx):
    return ctx.kernel(TWICE, inputs=("x",), params={"a": "float"})


@pytest.fixture(autouse=True)
def nothing_left():
    """Every test starts and ends with no context of its own alive."""
    gc.collect()
    yield
    gc.collect()


def next_generation():
    """The number a GL context made now gets (and drops at once)."""
    with gpgpu.Context() as probe:
        return probe.generation


def test_arrays_and_kernels_outlive_their_context_object():
    ctx = gpgpu.Context()
    generation = ctx.generation
    a, k = ctx.array(X), twice(ctx)
    del ctx
    gc.collect()
    # They hold the context: it still computes, on the same GL context.
    np.testing.assert_array_equal(k(x=a, a=3.0).numpy(), 3 * X)
    assert a.context.generation == generation
    del a, k
    gc.collect()
    # The last of them took the GL context with it.
    assert next_generation() > generation


def test_closed_context_refuses_its_arrays_which_can_still_be_dropped():
    ctx = gpgpu.Context()
    a, k = ctx.array(X), twice(ctx)
    b = k(x=a, a=2.0)
    ctx.close()
    del ctx
    gc.collect()
    for use in (a.numpy, lambda: k(x=a, a=1.0), lambda: setattr(b, "edge", "wrap"), b.copy):
        with pytest.raises(gpgpu.MisuseError):
            use()
    # Closing ended the GL context at once, though its arrays are still here;
    # a new one computes right beside them, and dropping them touches it not.
    with gpgpu.Context() as fresh:
        c = fresh.array(X)
        before = fresh.gl_objects()
        del a, b, k
        gc.collect()
        assert fresh.gl_objects() == before
        np.testing.assert_array_equal(twice(fresh)(x=c, a=0.5).numpy(), 0.5 * X)


def test_three_contexts_in_turn():
    generations = []
    for i in range(3):
        ctx = gpgpu.Context()
        generations.append(ctx.generation)
        np.testing.assert_array_equal(twice(ctx)(x=ctx.array(X), a=float(i)).numpy(), i * X)
        del ctx
        gc.collect()
    # Each was a GL context of its own, made after the last one ended.
    assert generations[0] < generations[1] < generations[2]


def test_devices_choose_the_gl_context():
    names = gpgpu.devices()
    assert all(isinstance(name, str) for name in names)
    for device in list(range(len(names))) + ["surfaceless"]:
        with gpgpu.Context(device=device) as ctx:
            assert ctx.renderer
            np.testing.assert_array_equal(twice(ctx)(x=ctx.array(X), a=2.0).numpy(), 2 * X)
            with gpgpu.Context() as shared:  # no device: shares the living one
                assert shared.generation == ctx.generation
            other = 0 if device == "surfaceless" else "surfaceless"
            with pytest.raises(gpgpu.MisuseError):
                gpgpu.Context(device=other)
    with pytest.raises(ValueError):
        gpgpu.Context(device=-1)
    with pytest.raises(gpgpu.MissingFeatureError):
        gpgpu.Context(device=len(names))


@pytest.mark.heavy
@pytest.mark.parametrize("into", ["new", "out"])
def test_a_thousand_calls_keep_resident_memory_steady(into):
    with gpgpu.Context() as ctx:
        k = twice(ctx)
        a = ctx.array(np.ones((256, 256, 4), np.float32))  # each result: 1 MiB
        out = ctx.empty(a.shape) if into == "out" else None

        def calls(n):
            for i in range(n):
                k(x=a, a=float(i), out=out)

        # llvmpipe keeps the arrays of its last few dozen passes (some 100 MiB
        # here) until it reuses their slots: the level is reached first, which
        # on a busy machine can take a few thousand calls. zink holds some
        # 45 KiB for each pass not waited for, up to about 435 MiB, which
        # takes it some 9000 calls (docs/concepts.md, the drivers).
        calls(1500)
        for _ in range(12 if ctx.renderer.startswith("zink") else 6):
            before = resident_bytes()
            calls(1000)
            grown = resident_bytes() - before
            if grown < 8 << 20:
                break
        # Results never freed would hold 1000 MiB more in every thousand
        # calls; passes into one array left queued in the renderer, some 20 MiB.
        assert grown < 8 << 20, "resident memory grew by %d KiB" % (grown >> 10)
        assert k(x=a, a=4.0, out=out).numpy()[0, 0, 0] == 4.0


def live(ctx, counts=None):
    """GL objects of living arrays and programs: the counts less the storage
    the pool keeps for new arrays."""
    counts = counts or ctx.gl_objects()
    return {"textures": counts["textures"] - counts["pooled"],
            "framebuffers": counts["framebuffers"] - counts["pooled"],
            "programs": counts["programs"]}


def test_parameter_sweep_leaks_no_gl_objects():
    with gpgpu.Context() as ctx:
        k = twice(ctx)
        a = ctx.array(X)
        kept = k(x=a, a=0.0)
        before = ctx.gl_objects()
        assert before["textures"] >= 2 and before["programs"] >= 1
        for value in np.linspace(-4, 4, 1000, dtype=np.float32):
            np.testing.assert_array_equal(k(x=a, a=float(value)).numpy(), value * X)
        # Each dropped result's storage went to the pool, where the next took it.
        assert live(ctx) == live(ctx, before) and ctx.gl_objects()["pooled"] <= 1
        assert kept.shape == X.shape


def test_other_threads_are_refused_and_may_drop():
    with gpgpu.Context() as ctx:
        k = twice(ctx)
        a = ctx.array(X)
        held = [ctx.array(X)]
        baseline = ctx.gl_objects()
        errors = []

        def elsewhere():
            for use in (a.numpy, lambda: k(x=a, a=1.0), lambda: ctx.array(X),
                        lambda: setattr(a, "edge", "wrap"), lambda: ctx.sum(a), ctx.close,
                        gpgpu.Context):
                try:
                    use()
                    errors.append(None)
                except gpgpu.MisuseError as error:
                    errors.append(error)
            held.pop()  # the last reference goes on this thread

        worker = threading.Thread(target=elsewhere)
        worker.start()
        worker.join()
        assert len(errors) == 7 and all(errors)
        # The array dropped there is freed at this thread's next call.
        assert live(ctx)["textures"] == live(ctx, baseline)["textures"] - 1
        np.testing.assert_array_equal(k(x=a, a=2.0).numpy(), 2 * X)


def test_gl_work_releases_the_gil():
    with gpgpu.Context() as ctx:
        step = ctx.kernel("gl_FragColor = texture2D(u, location) + 1.0;", inputs=("u",))
        u = ctx.array(np.zeros((512, 512, 4), np.float32))
        go, ran = threading.Event(), []
        worker = threading.Thread(target=lambda: (go.wait(), ran.append(True)))
        interval = sys.getswitchinterval()
        # With no forced switches the waiting thread gets the GIL only if a
        # call lets go of it.
        sys.setswitchinterval(1000)
        try:
            worker.start()
            go.set()
            result = step.iterate(50, {"result": "u"}, u=u)
            assert ran == [True]
        finally:
            sys.setswitchinterval(interval)
            worker.join()
        assert result.numpy()[0, 0, 0] == 50


def test_a_context_whose_thread_has_ended_goes_with_its_last_reference():
    made = []

    def make():
        ctx = gpgpu.Context()
        made.extend([ctx, ctx.array(X), twice(ctx)])

    maker = threading.Thread(target=make)
    maker.start()
    maker.join()
    generation = made[0].generation
    # join() returns as Python lets go of the thread, a moment before the
    # thread itself ends and releases its GL context (a drop in between
    # would wait for the next thread to take the context over).
    deadline = time.monotonic() + 60
    while gpgpu._core.gl_elsewhere() and time.monotonic() < deadline:
        time.sleep(0.01)
    # Dropped on this thread after that one ended: this thread takes the GL
    # context over and it ends here, waiting for no one.
    made.clear()
    gc.collect()
    assert next_generation() > generation
    elsewhere = []
    worker = threading.Thread(target=lambda: elsewhere.append(next_generation()))
    worker.start()
    worker.join()
    assert elsewhere and elsewhere[0] > generation
    # A thread that still runs keeps its context, and the refusal names both
    # threads and that context.
    ready, done, held = threading.Event(), threading.Event(), []

    def hold():
        with gpgpu.Context() as ctx:
            held.append(ctx.generation)
            ready.set()
            done.wait(60)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert ready.wait(60)
        with pytest.raises(gpgpu.MisuseError) as refused:
            gpgpu.Context()
    finally:
        done.set()
        holder.join()
    text = str(refused.value)
    # Each thread by the name Python shows for it.
    assert ("used from thread %r, and it is current on thread %r (the process's headless GL "
            "context %d)" % (threading.current_thread().name, holder.name, held[0])) in text


# A parent that computes, then a child made by fork that tries every use of
# what it inherited and a context of its own, drops it all and exits; the
# parent computes on after. argv[1]: "fork" (os.fork, the child ending as any
# interpreter does), "pool" (a multiprocessing pool of the fork method), or
# "dask" (gpgpu.dask's context, inherited by a pool's child).
FORKED = textwrap.dedent("""
    import gc, json, multiprocessing, os, sys, time
    import numpy as np
    import gpgpu

    X = np.ones((4, 4, 4), np.float32)
    held = {}
    if sys.argv[1] == "dask":
        import dask.array as da
        import gpgpu.dask as gd
        blocks = da.from_array(X, chunks=(2, 2, 4))

        def compute():
            return gd.map_blocks("gl_FragColor = 2.0 * texture2D(x, location);",
                                 {"x": blocks}).compute(scheduler="sync")
        uses = {"compute": compute}
    else:
        held["ctx"] = gpgpu.Context()
        held["k"] = held["ctx"].kernel("gl_FragColor = 2.0 * texture2D(x, location);",
                                       inputs=("x",))
        held["a"] = held["ctx"].array(X)

        def compute():
            return held["k"](x=held["a"]).numpy()
        uses = {"run": compute, "read": lambda: held["a"].numpy(),
                "array": lambda: held["ctx"].array(X), "sum": lambda: held["ctx"].sum(held["a"]),
                "close": lambda: held["ctx"].close(), "a new context": gpgpu.Context}
    assert (compute() == 2).all()

    def child():
        refusals = {}
        for name, use in uses.items():
            try:
                use()
                refusals[name] = "ran"
            except gpgpu.MisuseError as error:
                refusals[name] = str(error)
        held.clear()  # the last references in this process
        gc.collect()
        return refusals

    if sys.argv[1] == "fork":
        pid = os.fork()
        if pid == 0:
            print(json.dumps(child()), flush=True)
            sys.exit(0)
        deadline = time.monotonic() + 60
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                sys.exit("the child made by fork did not end")
            time.sleep(0.05)
    else:
        pool = multiprocessing.get_context("fork").Pool(1)
        print(json.dumps(pool.apply_async(child).get(timeout=60)), flush=True)
        pool.close()
        pool.join()
    print(json.dumps(float(compute().min())))
""")


@pytest.mark.parametrize("how", ["fork", "pool", "dask"])
def test_a_child_made_by_fork_is_refused_at_once_and_exits(how):
    if how == "dask":
        pytest.importorskip("dask.array")
    done = subprocess.run([sys.executable, "-c", FORKED, how], capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    refusals, after = [json.loads(line) for line in done.stdout.splitlines()]
    assert refusals and after == 2.0
    for use, text in refusals.items():
        assert "a child made by fork" in text and "spawn or forkserver" in text, (use, text)


# A long iterate without a callback, interrupted (SIGINT, as Ctrl-C sends)
# once it has begun: the output counts the passes that ran. A signal that
# lands before the passes begin is asked for again.
INTERRUPTED = textwrap.dedent("""
    import signal, sys
    import numpy as np
    import gpgpu

    # Python leaves SIGINT alone when it starts with the signal ignored (a
    # job started in the background by a script): Ctrl-C's handler is wanted.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    PASSES = 10 ** 7  # hours of passes; exact as float32 counts
    ctx = gpgpu.Context()
    step = ctx.kernel("gl_FragColor = texture2D(u, location) + 1.0;", inputs=("u",))
    ran = 0
    while not ran:
        u, out = ctx.zeros((512, 512, 4)), ctx.zeros((512, 512, 4))
        try:
            print("iterating", flush=True)
            step.iterate(PASSES, {"result": "u"}, u=u, out=out)
            sys.exit("all the passes ran")
        except KeyboardInterrupt:
            ran = int(out.numpy()[0, 0, 0])
    print("stopped after", ran, flush=True)
    again = step.iterate(3, {"result": "u"}, u=ctx.zeros((4, 4, 4))).numpy()
    print("computes", float(again.min()), float(again.max()), flush=True)
""")


def test_ctrl_c_stops_a_long_iterate_and_the_context_carries_on():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line.strip())
        lines.put(None)  # the child has ended

    threading.Thread(target=read, daemon=True).start()
    said = []
    try:
        deadline = time.monotonic() + 180
        while not said or said[-1] is not None:
            said.append(lines.get(timeout=max(1, deadline - time.monotonic())))
            if said[-1] == "iterating":
                child.send_signal(signal.SIGINT)
        err = child.stderr.read()
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    said.pop()
    ran = int(said[-2].split()[-1])
    assert said[-2] == "stopped after %d" % ran and 0 < ran < 10 ** 7
    assert said[-1] == "computes 3.0 3.0"


THREADS = """
import os, gpgpu
def drawing():  # llvmpipe's rasterizer threads, by name
    names = [open("/proc/self/task/%s/comm" % t).read() for t in os.listdir("/proc/self/task")]
    return sum(name.startswith("llvmpipe") for name in names)
ctx = gpgpu.Context(threads=3)
ctx.sum(ctx.zeros((64, 64)))
same = gpgpu.Context(threads=3)
try:
    gpgpu.Context(threads=5)
    refused = "no"
except gpgpu.MisuseError as error:
    refused = str(error)
# A thread for each 10 000 texels, at most one a tile and one a core; none
# (the calling thread draws) where that leaves fewer than two.
def expected(n):
    n = min(n, os.cpu_count())
    return n if n >= 2 else 0
rule = [(s, gpgpu.threads_for(s)) for s, n in
        [((1, 1), 0), ((1, 4096), 0), ((100, 149), 0), ((128, 128), 2), ((256, 256), 7),
         ((2048, 2048, 4), 419)] if gpgpu.threads_for(s) != expected(n)]
print(ctx.threads, drawing(), rule, gpgpu.threads_for((1, 1)), refused)
"""


def test_threads_are_llvmpipes_and_fixed_while_the_context_lives():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("LP_NUM_THREADS", None)
    env.pop("GALLIUM_DRIVER", None)  # softpipe draws on the calling thread
    result = subprocess.run([sys.executable, "-c", THREADS], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("3 3 [] 0 5 renderer threads are asked for while the process's "
                             "GL context lives with 3 threads; the count is set when a GL "
                             "context is made\n")


# llvmpipe draws with at most 32 threads (Mesa's LP_MAX_THREADS): a context
# asked for more, through threads= or LP_NUM_THREADS, says how many it has.
CAPPED = """
import os, gpgpu
ctx = gpgpu.Context(threads=int(os.environ["ASKED"])) if "ASKED" in os.environ else gpgpu.Context()
ctx.sum(ctx.zeros((2048, 2048)))
names = [open("/proc/self/task/%s/comm" % t).read() for t in os.listdir("/proc/self/task")]
again = gpgpu.Context(threads=40)  # the same 32: shared, not refused
print(ctx.threads, sum(n.startswith("llvmpipe") for n in names), again.threads)
"""


@pytest.mark.parametrize("asked, setting", [("64", None), ("33", None), (None, "50")])
def test_threads_beyond_llvmpipes_cap_are_its_cap(asked, setting):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("GALLIUM_DRIVER", None)
    env.pop("LP_NUM_THREADS", None)
    env.pop("ASKED", None)
    env.update({"ASKED": asked} if asked else {"LP_NUM_THREADS": setting})
    result = subprocess.run([sys.executable, "-c", CAPPED], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "32 32 32\n"


# No renderer threads: the calling thread draws, with the same numbers.
NO_THREADS = """
import os, numpy as np, gpgpu
ctx = gpgpu.Context(threads=0)
u = np.random.default_rng(4).random((64, 64, 4), dtype=np.float32)
step = ctx.kernel("gl_FragColor = 0.5 * texture2D(u, location) + 0.25;", inputs=("u",))
got = step.iterate(3, {"result": "u"}, u=ctx.array(u)).numpy()
names = [open("/proc/self/task/%s/comm" % t).read() for t in os.listdir("/proc/self/task")]
want = u
for _ in range(3):
    want = np.float32(0.5) * want + np.float32(0.25)
print(ctx.threads, sum(n.startswith("llvmpipe") for n in names), np.array_equal(got, want))
try:
    gpgpu.Context(threads=-1)
except ValueError as error:
    print(error)
"""


def test_no_renderer_threads_draws_on_the_calling_thread():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("LP_NUM_THREADS", None)
    env.pop("GALLIUM_DRIVER", None)
    result = subprocess.run([sys.executable, "-c", NO_THREADS], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("0 0 True\nllvmpipe's threads are 0 (the calling thread draws) or "
                             "more, not -1\n")


# An adaptive count: the kernel (a literal loop, so the loop cap is probed
# first) is built before any array; a warm-up on a 16 x 16 piece settles no
# threads, and the next array, made once the piece is dropped, settles them
# again for its size, the kernel built again on the GL context made for them.
ADAPTIVE = """
import hashlib, os, numpy as np, gpgpu
mode = os.environ["MODE"]
ctx = gpgpu.Context() if mode == "default" else gpgpu.Context(
    threads=mode if mode == "auto" else int(mode))
before = ctx.threads
step = ctx.kernel(" float n = 0.0;\\n for (int i = 0; i < 4; i++) n += 1.0;\\n"
                  " gl_FragColor = 0.5 * texture2D(u, location - vec2(uScale.x, 0.0))"
                  " + 0.0625 * n * float(passNumber);", inputs=("u",))
u = np.random.default_rng(6).random((256, 256, 4), dtype=np.float32)
step.iterate(2, {"result": "u"}, u=ctx.array(u[:16, :16]))
warm = ctx.threads
got = step.iterate(20, {"result": "u"}, u=ctx.array(u)).numpy()
want = u
for p in range(1, 21):
    want = np.float32(0.5) * np.concatenate((want[:, :1], want[:, :-1]), axis=1) + np.float32(0.25 * p)
names = [open("/proc/self/task/%s/comm" % t).read() for t in os.listdir("/proc/self/task")]
print(before, warm, ctx.threads, sum(n.startswith("llvmpipe") for n in names),
      np.array_equal(got, want), hashlib.sha256(got.tobytes()).hexdigest())
"""


def test_adaptive_threads_settle_at_the_first_array_with_the_same_numbers():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("GALLIUM_DRIVER", None)
    said = {}
    for mode, setting in (("auto", "5"), ("default", None), ("0", None)):
        env.pop("LP_NUM_THREADS", None)
        env.update({"MODE": mode}, **({"LP_NUM_THREADS": setting} if setting else {}))
        result = subprocess.run([sys.executable, "-c", ADAPTIVE], env=env, capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        said[mode] = result.stdout.split()
    # "auto" clears LP_NUM_THREADS; a default context adapts while it is unset.
    settled = str(gpgpu.threads_for((256, 256, 4)))
    assert said["auto"][:5] == ["None", "0", settled, settled, "True"]
    assert said["default"][:5] == ["None", "0", settled, settled, "True"]
    assert said["0"][:5] == ["0", "0", "0", "0", "True"]
    assert said["auto"][5] == said["default"][5] == said["0"][5]


# Distinct shapes, each met once, whose first passes' results are of sizes
# few other shapes' are: 1 to 4 or 9 to 12 rows of 9 to some 15000 columns,
# most sides not a multiple of the block, the widths shuffled so that the
# warm-up meets every kind of pass (8 x 8 and 4 x 4 blocks).
SOAK_SHAPES = [(1 + 8 * (i % 2) + i // 2 % 4, 9 + 5 * (7 * i % 3000)) for i in range(3000)]
SOAK_OPS = {"sum": np.sum, "min": np.min, "max": np.max}


def soak_reductions():
    with gpgpu.Context() as ctx:
        # The pool is what may keep dropped storage, up to its cap; a small
        # cap lets it fill within the warm-up, so that any growth after is
        # storage outside it.
        ctx.pool_cap = 1 << 20
        probe = 1 << 17
        seen = []

        def reduce_shapes(shapes):
            for shape in shapes:
                values = integers(shape, len(seen))
                a = ctx.array(values)
                for name, reference in SOAK_OPS.items():
                    got = getattr(ctx, name)(a)
                    assert got[0] == reference(values), (name, shape)
                seen.append(shape)

        reduce_shapes(SOAK_SHAPES[:500])
        before, resident = ctx.gl_objects(probe), resident_bytes()
        for start in range(500, len(SOAK_SHAPES), 500):
            reduce_shapes(SOAK_SHAPES[start:start + 500])
            counts = ctx.gl_objects(probe)
            # A reduction's scratch kept for each size would be a texture
            # and a framebuffer for nearly every shape: some 500 more here.
            for kind in ("textures", "framebuffers"):
                assert counts[kind] <= before[kind] + 32, (kind, start, counts, before)
            assert counts["pooled_bytes"] <= ctx.pool_cap
        grown = resident_bytes() - resident
        # Under AddressSanitizer freed memory waits in its quarantine (up to
        # 256 MiB) before it is reused, so resident memory says nothing of what
        # is kept there; the GL objects and the pool, above, still do.
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            return
        # Scratch kept for each size held some 200 MiB more by the end; the
        # drivers' own heaps move by a few MiB to a dozen (zink's most).
        assert grown < 32 << 20, "resident memory grew by %d KiB" % (grown >> 10)


@pytest.mark.heavy
def test_reductions_over_thousands_of_shapes_hold_memory_and_gl_objects_steady():
    # In a process of its own: what earlier tests left in the allocator's
    # free lists (hundreds of programs' compiled code) would otherwise decide
    # how the heap grows here, whatever the reductions keep.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", "import test_lifetime; "
                             "test_lifetime.soak_reductions(); print('steady')"],
                            env=env, capture_output=True, text=True, timeout=300,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "steady\n"
