"""Contexts, arrays and kernels dropped in any order, on any thread; nothing
leaks over many calls. These make their own contexts, so they need that no
other module's context lives (each module's is closed at its end)."""

import gc
import sys
import threading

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
        # on a busy machine can take a few thousand calls.
        calls(1500)
        for _ in range(6):
            before = resident_bytes()
            calls(1000)
            grown = resident_bytes() - before
            if grown < 8 << 20:
                break
        # Results never freed would hold 1000 MiB more in every thousand
        # calls; passes into one array left queued in the renderer, some 20 MiB.
        assert grown < 8 << 20, "resident memory grew by %d KiB" % (grown >> 10)
        assert k(x=a, a=4.0, out=out).numpy()[0, 0, 0] == 4.0


def test_parameter_sweep_leaks_no_gl_objects():
    with gpgpu.Context() as ctx:
        k = twice(ctx)
        a = ctx.array(X)
        kept = k(x=a, a=0.0)
        before = ctx.gl_objects()
        assert before["textures"] >= 2 and before["programs"] >= 1
        for value in np.linspace(-4, 4, 1000, dtype=np.float32):
            np.testing.assert_array_equal(k(x=a, a=float(value)).numpy(), value * X)
        assert ctx.gl_objects() == before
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
        assert ctx.gl_objects()["textures"] == baseline["textures"] - 1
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
