"""Kernels over Dask arrays: chunk by chunk, one GL context per worker process.

A Dask array of shape ``(H, W)`` or ``(H, W, C)`` with C from 1 to 4
(float32, float16 or uint8; chunked along H and W only) is many NumPy blocks; these functions run a kernel on each block in the process
that holds it, so work spreads over Dask's workers, on one machine or many::

    import dask.array as da
    import gpgpu.dask as gd

    x = da.random.random((4096, 4096, 4), chunks=(1024, 1024, 4)).astype("float32")
    y = gd.map_blocks("gl_FragColor = a * texture2D(x, location);", {"x": x}, params={"a": 2.0})
    u = gd.iterate(HEAT_STEP, {"u": x}, passes=100, reach=1)   # halos keep chunks exact
    total = gd.reduce(u, "sum").compute()

Each process makes one headless context the first time it needs one and
keeps it, with every kernel it built, for its life: a task pays neither
start-up nor compile again. All GL work of a process runs on one thread of
its own (a context belongs to the thread that made it), so a worker may run
several task threads. ``GPGPU_EGL_DEVICE`` in a worker's environment pins it
to a GPU. Unless ``LP_NUM_THREADS`` is set, a worker of a cluster gives
llvmpipe the machine's cores divided by the workers on it.

Every block is computed as the part of one call on the whole array it is:
its kernel reads ``passNumber`` (counted across the rounds of
:func:`iterate`), ``wholeTexel`` and ``wholeSize`` as one context would on
the whole array, so a body that uses them gives the same numbers in chunks.
Blocks keep their dtype, in this machine's byte order; float64 arrays are
float32 as the graph is built, so that a result is float32 both in its Dask
dtype and when computed, each block converted by the library's rule as it
is computed (a finite value beyond float32's range is refused, named by its
index in the whole array). One-dimensional arrays are not taken: a chunk is a block of rows
and columns.

With a distributed ``Client``, the first graph built for it checks that each
of its workers can import gpgpu and make a context (once per worker, with
``Client.run``), and raises an error naming the worker and why it cannot,
rather than leaving the graph waiting for workers that never finish a task.
Building a graph waits at most ``PROBE_WAIT`` seconds (5) for those answers:
a worker that gives none in time (stopped, or busy starting) is read at a
later graph, and one that cannot be reached (killed) is Dask's to replace,
whose tasks Dask runs again elsewhere.

A process has one GL context, current on one thread. Dask's threaded and
synchronous schedulers (no distributed ``Client``) run this module's GL work
in the client's own process, on its GL thread, so a ``gpgpu.Context`` of
yours living on another thread of it makes every computation here fail with
a :class:`gpgpu.MisuseError` that says so; close that context and drop what
was made in it, or compute with a distributed ``Client`` whose workers are
processes. The other way round, once this module has computed in the
process, ``gpgpu.Context()`` is refused until :func:`close`.

A process made by ``os.fork()`` after this module has made its context
(a ``multiprocessing`` pool with the fork start method) cannot use it:
computing there raises :class:`gpgpu.MisuseError` at once. Start such
processes with the spawn or forkserver method, as Dask's own process-based
schedulers do.
"""

import asyncio as _asyncio
import concurrent.futures as _futures
import numbers as _numbers
import os as _os
import threading as _threading

import dask as _dask
import dask.array as _da
import numpy as _np

import gpgpu as _gpgpu
from gpgpu import _core

__all__ = ["context", "close", "map_blocks", "iterate", "reduce", "rounds", "halo_cost",
           "BOUNDARIES", "PROBE_WAIT", "random", "standard_normal"]

#: How each edge mode is kept across chunks. Periodic edges take their halo
#: from the opposite side of the array (Dask's "periodic"). Every other mode
#: gets no halo at the array's own edge ("none"): the chunk's texture edge is
#: the array's edge there, and the kernel's own edge mode reads past it as it
#: would on the whole array. (Padding once with Dask's "nearest", "reflect"
#: or 0 would be exact for one pass only: the padded texels change with each
#: pass, where a clamped, mirrored or zero edge keeps reading the live edge.)
BOUNDARIES = {edge: "periodic" if edge == "wrap" else "none" for edge in _gpgpu.EDGES}

# Given to Dask as what a block is, so that it never calls a kernel on an
# empty array to find out (which would make a GL context in the client).
_META = _np.empty((0, 0, 0), _np.float32)

_lock = _threading.Lock()
_executor = None
_context = None
_kernels = {}
# The workers each distributed client has seen pass the check, by client id,
# and the checks still unanswered (a worker's concurrent future), by client id.
_checked = {}
_probing = {}
#: How many seconds building a graph waits for the workers it checks (and
#: for the scheduler's list of them). A worker that has not answered by then
#: (stopped, or still starting) does not hold the graph: its answer is read
#: when a later graph is built, and Dask's own timeouts decide its tasks.
PROBE_WAIT = 5.0


def _forget_in_child():
    """A child made by fork has none of the parent's threads: the GL thread's
    executor would take work it never runs. The child starts afresh, and
    what it inherited is dropped without a GL call (the library makes none
    there); a context it asks for is refused at once."""
    global _lock, _executor, _context, _kernels, _checked, _probing
    _lock = _threading.Lock()
    _executor, _context, _kernels, _checked, _probing = None, None, {}, {}, {}


_os.register_at_fork(after_in_child=_forget_in_child)


def _gl_thread():
    global _executor
    with _lock:
        if _executor is None:
            _executor = _futures.ThreadPoolExecutor(1, thread_name_prefix="gpgpu-gl")
        return _executor


def _on_gl_thread(function, *args):
    """Runs `function` on the process's GL thread and returns its result."""
    return _gl_thread().submit(function, *args).result()


def _holds_gl():
    """Whether this module's context of this process lives (on its GL thread)."""
    return _context is not None and not _context.closed


def _workers_here():
    """How many Dask workers share this machine, or None outside a cluster."""
    try:
        from distributed import get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return None
    host = worker.address.rsplit(":", 1)[0]
    workers = worker.scheduler_info.get("workers", {}) if hasattr(worker, "scheduler_info") else {}
    if not workers:
        try:
            workers = worker.client.scheduler_info()["workers"]
        except Exception:  # noqa: BLE001 - no scheduler reachable: count this one
            return 1
    return max(1, sum(1 for address in workers if address.rsplit(":", 1)[0] == host))


def _make_context():
    global _context
    if _context is None or _context.closed:
        if "LP_NUM_THREADS" not in _os.environ:
            workers = _workers_here()
            if workers:
                _os.environ["LP_NUM_THREADS"] = str(max(1, (_os.cpu_count() or 1) // workers))
        try:
            _context = _gpgpu.Context()
        except _gpgpu.MisuseError:
            if not _core.gl_elsewhere():
                raise
            raise _gpgpu.MisuseError(
                "gpgpu.dask runs GL on a thread of its own, and this process's GL context is a "
                "gpgpu.Context current on another thread (a process has one GL context, current "
                "on one thread): close that context and drop what was made in it, or compute "
                "with a distributed Client whose workers are processes") from None
    return _context


def context():
    """This process's headless context, made the first time it is asked for.
    Use it only through the functions of this module (it lives on their GL
    thread)."""
    return _on_gl_thread(_make_context)


def _close():
    global _context
    _kernels.clear()
    if _context is not None:
        _context.close()
    _context = None


def close():
    """Closes this process's context of this module, on its GL thread, and
    drops the kernels built in it, so that a ``gpgpu.Context`` can be made
    on another thread of the process (which has one GL context at a time).
    The next computation here makes a context again. Does nothing when
    there is none; a distributed cluster's workers keep theirs."""
    with _lock:
        running = _executor is not None
    if running:
        _on_gl_thread(_close)


def _params(params):
    """(each parameter's GLSL type, its value) as the graph keeps them. The
    library infers the type from the value, now, in the client: one whole
    number an int, one other number a float, 2 to 4 numbers (a sequence or
    a NumPy array) a vector; anything else is refused here. A NumPy value
    becomes plain Python numbers, which every worker reads alike."""
    params = dict(params or {})
    for name in params:
        _gpgpu._text(name, "a parameter name")
    types = tuple((name, _core.param_type_of(name, value))
                  for name, value in sorted(params.items()))
    return types, {name: _plain(value) for name, value in params.items()}


def _plain(value):
    """A parameter's value with NumPy's numbers as Python's, in the order the
    library counted them."""
    if isinstance(value, _np.ndarray):
        return value.reshape(-1).tolist() if value.ndim else value.item()
    if isinstance(value, _np.generic):
        return value.item()
    return value


def _texts(body, prelude, outputs=None):
    """The kernel's texts checked in the client as a kernel checks them
    (the library checks the names themselves when a worker builds it)."""
    _gpgpu._text(body, "the kernel body")
    _gpgpu._text(prelude, "the prelude")
    if outputs is not None:
        _gpgpu._names(outputs, "output")


def _count(value, what):
    """A count of passes or texels: an int of at least 1 (and int32's at most)."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral):
        raise TypeError("%s must be an int, not %r" % (what, value))
    if value < 1:
        raise ValueError("%s must be at least 1, not %d" % (what, value))
    return _gpgpu._int(value, what)


def _passes(value):
    """A count of passes, refused by the library's rule as every front end's."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral):
        raise TypeError("passes must be an int, not %r" % (value,))
    value = _gpgpu._int(value, "passes")
    _core.check_passes(value, 1)
    return value


def _probe_worker():
    """What a worker runs to show that it can compute here: import gpgpu and
    make its context. It is sent by value and imports everything itself,
    so that it runs on a worker that cannot import gpgpu too, and it works
    off the worker's event loop, which the context's making may need (the
    worker's own client). Returns None, or (the name of the error's class,
    whether it is an ImportError, its text)."""
    def check():
        try:
            import gpgpu.dask
            gpgpu.dask.context()
            return None
        except BaseException as error:  # noqa: BLE001 - every cause is reported
            return type(error).__name__, isinstance(error, ImportError), str(error)

    async def probe():
        return await _asyncio.get_running_loop().run_in_executor(None, check)
    return probe


# The toolkit's errors, which a worker's cause keeps as its class.
_GPGPU_ERRORS = ("Error", "BuildError", "MissingFeatureError", "ResourceError", "MisuseError")


def _check_workers():
    """With a distributed client as Dask's scheduler here, checks once that
    each worker it has can run gpgpu; raises naming the first that cannot.
    Waits at most PROBE_WAIT seconds for the scheduler and as long again for
    the workers asked now; a worker that cannot be reached is not an error
    here (Dask moves its tasks on by its own rules)."""
    try:
        from distributed import default_client, get_worker
    except ImportError:
        return
    try:
        get_worker()
        return  # inside a worker: its own client's workers are its peers
    except ValueError:
        pass
    try:
        client = default_client()
    except ValueError:
        return  # no client: the graph runs in this process
    if client.asynchronous or client.status != "running":
        return
    checked = _checked.setdefault(client.id, set())
    probing = _probing.setdefault(client.id, {})
    try:
        known = set(_in_background(client.scheduler_info).result(PROBE_WAIT).get("workers", {}))
    except Exception:  # noqa: BLE001 - no answer in time: Dask's own timeouts take it
        return
    # Each worker is asked once, on a thread of its own, so that one that
    # does not answer holds neither the others' answers nor the graph.
    fresh = []
    for worker in sorted(known - checked - set(probing)):
        probing[worker] = _in_background(client.run, _probe_worker(), workers=[worker],
                                         on_error="return")
        fresh.append(probing[worker])
    if fresh:
        _futures.wait(fresh, timeout=PROBE_WAIT)
    for worker, answer in sorted(probing.items()):
        if not answer.done():
            continue  # read when the next graph is built
        del probing[worker]
        try:
            problem = answer.result(0)[worker]
        except Exception:  # noqa: BLE001 - gone or unreachable: Dask reschedules its tasks
            continue
        if isinstance(problem, Exception):
            continue  # the scheduler could not reach it: the same
        if problem is None:
            checked.add(worker)
            continue
        name, importing, text = problem
        if importing:
            cls = ImportError
        elif name in _GPGPU_ERRORS:
            cls = getattr(_gpgpu, name)
        else:
            cls = RuntimeError
        raise cls("the Dask worker %s cannot run gpgpu: %s: %s" % (worker, name, text))


def _in_background(function, *args, **kwargs):
    """A concurrent future of `function(*args, **kwargs)`, called on a daemon
    thread of its own: whoever waits on it chooses how long, and a call left
    waiting on a stopped peer holds neither its caller nor the process's end."""
    future = _futures.Future()

    def run():
        if future.set_running_or_notify_cancel():
            try:
                future.set_result(function(*args, **kwargs))
            except BaseException as error:  # noqa: BLE001 - handed to whoever waits
                future.set_exception(error)
    _threading.Thread(target=run, name="gpgpu-dask-check", daemon=True).start()
    return future


def _kernel(body, inputs, outputs, types, prelude, state=False, glsl=""):
    """A kernel of this process, built once for each distinct text; with
    `state`, its outputs are the next values of the inputs of their names
    (the library's state kernel, written out_NAME); `glsl` as for
    :meth:`gpgpu.Context.kernel`."""
    key = (body, tuple(inputs), outputs, types, prelude, state, glsl)
    kernel = _kernels.get(key)
    if kernel is None or kernel.context.closed:
        kernel = _gpgpu.Kernel(_make_context(), body, inputs, outputs, dict(types), prelude, (),
                              state, glsl=glsl)
        _kernels[key] = kernel
    return kernel


def _check(name, array):
    """`array` as blocks the GPU holds, its shape and dtype checked by the
    library's rules: (H, W) or (H, W, C) with C from 1 to 4, chunked along H
    and W only; float32, float16 or uint8 as they are (in this machine's
    byte order), float64 converted to float32 by the library's rule as each
    block is computed."""
    if not isinstance(array, _da.Array):
        raise TypeError("%r must be a Dask array, not %s" % (name, type(array).__name__))
    _gpgpu._text(name, "an array name")
    dtype = _gpgpu._native_dtype(array.dtype)
    if dtype != array.dtype:
        array = array.astype(dtype)  # the same values in this machine's byte order
    if dtype == _np.float64:
        array = array.map_blocks(_float32_block, dtype=_np.float32,
                                 meta=_np.empty((0,) * array.ndim, _np.float32))
    elif dtype.name not in _gpgpu.DTYPES or not dtype.isnative:
        _gpgpu._refuse_dtype(dtype)
    if any(_np.isnan(side) for side in array.shape):
        raise ValueError("the Dask array %r has chunks of unknown size; compute them first "
                         "(compute_chunk_sizes)" % name)
    _core.grid([int(side) for side in array.shape])  # the library's rule for a shape
    if array.ndim not in (2, 3):
        raise ValueError("the Dask array %r has shape %r; give (H, W) or (H, W, C): chunks are "
                         "blocks of rows and columns" % (name, array.shape))
    if array.ndim == 3 and len(array.chunks[2]) != 1:
        raise ValueError("the Dask array %r is chunked along its last axis; chunk only H and W"
                         % name)
    return array


def _float32_block(block, block_info=None):
    """A float64 block as float32 by the library's rule, which names a value
    beyond float32's range by its place in the whole array."""
    first = [start for start, _ in block_info[0]["array-location"]] if block_info else []
    return _core.float32_of(_np.asarray(block, dtype=_np.float64), first)


def _planes(array):
    """A checked array as (H, W, C), and its channels."""
    return (array if array.ndim == 3 else array[..., None]), (
        array.shape[2] if array.ndim == 3 else 1)


def _same_chunks(arrays):
    names = list(arrays)
    first = arrays[names[0]]
    for name in names[1:]:
        if arrays[name].shape[:2] != first.shape[:2]:
            raise ValueError("the Dask arrays %r and %r differ in shape (%r against %r)"
                             % (names[0], name, first.shape, arrays[name].shape))
    planes = [_planes(a)[0] for a in arrays.values()]
    return _da.core.unify_chunks(*[v for a in planes for v in (a, "ijk")])[1]


def _unstack(stacked, widths, models):
    """The arrays side by side in `stacked`'s last axis, `widths` channels
    each, back in the shape and dtype of each model array."""
    pieces, at = [], 0
    for width, model in zip(widths, models):
        piece = stacked[..., at:at + width]
        piece = piece if model.ndim == 3 else piece[..., 0]
        pieces.append(piece.astype(model.dtype))
        at += width
    return pieces[0] if len(pieces) == 1 else tuple(pieces)


def _block(block, ndim, dtype):
    """A NumPy block of (H, W, C) as the GPU array it stands for."""
    block = block if ndim == 3 else block[..., 0]
    return _np.ascontiguousarray(block, dtype=dtype)


def _starts(chunks):
    """Where each chunk of one axis starts in the whole array."""
    return _np.concatenate(([0], _np.cumsum(chunks)[:-1])).astype(int).tolist()


def _edges(edges):
    """The edge of each name, each checked by the library now, in the client."""
    for name, edge in edges.items():
        _core.check_edge(_gpgpu._text(edge, "the edge of %r" % (name,)))
    return edges


def _shared(job):
    """`job` as one object of the graph, which each task names by its key:
    distributed sends every task on its own, so what a task holds itself
    (its function, its arguments) travels once a task, and the kernel's
    texts, parameters and the chunks' places once a graph this way."""
    return _dask.delayed(job, pure=True, traverse=False)


def _run_block(*blocks, job, block_id):
    """One block of :func:`map_blocks`: the kernel on this block alone."""
    (body, names, outputs, types, params, prelude, edges, models, width, count, dtype, whole,
     starts, glsl) = job
    if any(b.size == 0 for b in blocks):
        return _np.empty(blocks[0].shape[:2] + (width * count,), dtype)
    origin = (starts[0][block_id[0]], starts[1][block_id[1]])

    def on_gl():
        ctx = _make_context()
        kernel = _kernel(body, names, outputs, types, prelude, glsl=glsl)
        bound = {n: ctx.array(_block(b, ndim, kind), edge=edges.get(n, "clamp"))
                 for n, b, (ndim, kind) in zip(names, blocks, models)}
        result = kernel(**bound, **params, origin=origin, whole=whole)
        result = result if isinstance(result, tuple) else (result,)
        return _np.concatenate([r.numpy().reshape(r.shape[:2] + (width,)) for r in result], axis=2)
    return _on_gl_thread(on_gl)


def map_blocks(body, inputs, outputs=None, params=None, prelude="", edges=None, glsl=""):
    """A kernel over Dask arrays, block by block: returns a Dask array shaped
    like the inputs (a tuple of them for several `outputs`).

    `inputs` maps each name the body reads to a Dask array ``(H, W)`` or
    ``(H, W, C)`` (float32, float16, uint8, or float64 converted); all of
    one H and W, re-chunked to common chunks. Every output has the first
    input's shape and dtype. `params` maps names to values (a float, an
    int, or 2 to 4 numbers as a sequence or NumPy array, for a vector),
    whose Python type sets the GLSL type: give ``2.0`` for a float; each is
    typed, and a value no type takes refused, as the graph is built. A block
    sees only itself: a body that reads neighbours gets the block's edge
    mode (`edges`, clamp by default) at block edges; use :func:`iterate` for
    stencils. Each block's kernel reads ``wholeTexel`` and ``wholeSize`` as
    on the whole array (``passNumber`` is 1). `glsl` is the GLSL the body is
    written in, as for :meth:`gpgpu.Context.kernel`."""
    _texts(body, prelude, outputs)
    _gpgpu._text(glsl, "glsl")
    if not inputs:
        raise ValueError("map_blocks needs at least one input array")
    inputs = {name: _check(name, array) for name, array in inputs.items()}
    types, params = _params(params)
    edges = _edges(dict(edges or {}))
    names = tuple(inputs)
    models = list(inputs.values())
    arrays = _same_chunks(inputs)
    count = len(outputs) if outputs else 1
    # The outputs are new arrays by the library's rule, like the first input.
    first = models[0]
    shape, dtype, _ = _core.new_output(None, None, (list(first.shape), first.dtype.name, "clamp"),
                                       None)
    dtype = _np.dtype(dtype)
    width = shape[2] if len(shape) == 3 else 1
    whole = arrays[0].shape[:2]
    starts = [_starts(c) for c in arrays[0].chunks[:2]]
    job = _shared((body, names, tuple(outputs) if outputs else None, types, params, prelude,
                    edges, tuple((m.ndim, m.dtype) for m in models), width, count, dtype, whole,
                    starts, glsl))
    chunks = arrays[0].chunks[:2] + ((width * count,),)
    stacked = _da.map_blocks(_run_block, *arrays, dtype=dtype, chunks=chunks,
                            meta=_np.empty((0, 0, 0), dtype), job=job)
    _check_workers()
    made = _np.empty((0,) * len(shape), dtype)  # each output's ndim and dtype
    return _unstack(stacked, [width] * count, [made] * count)


def rounds(passes, reach, chunks, passes_per_round=None):
    """How `passes` passes split into rounds: a list of pass counts, each
    round's halo (count x reach texels) at most an eighth of the smallest
    chunk side, so the halo's extra work stays near half a chunk or less.
    `passes`, `reach` and `passes_per_round` (None: that choice) are ints of
    at least 1."""
    passes, reach = _passes(passes), _count(reach, "reach")
    if passes_per_round is not None:
        passes_per_round = _count(passes_per_round, "passes_per_round")
    smallest = min(min(c) for c in chunks[:2])
    k = passes_per_round or max(1, smallest // (8 * reach))
    if k * reach > smallest:
        raise ValueError("a round of %d passes reading %d texels out needs a halo of %d texels, "
                         "more than the smallest chunk side (%d)" % (k, reach, k * reach, smallest))
    k = min(k, passes)
    return [k] * (passes // k) + ([passes % k] if passes % k else [])


def halo_cost(chunk, passes_per_round, reach):
    """The extra texels a square chunk of side `chunk` computes for its halo,
    as a fraction of the chunk: ((chunk + 2 K r)^2 - chunk^2) / chunk^2."""
    side = chunk + 2 * passes_per_round * reach
    return (side * side - chunk * chunk) / float(chunk * chunk)


def _origin_of(block, block_id, halo, chunks, starts, boundary):
    """The block's first texel in the whole array: its chunk's first minus
    the halo in front of it (none at the array's own edge unless the edges
    are periodic, whose halo wraps around)."""
    origin = []
    for axis in (0, 1):
        i = block_id[axis]
        last = len(chunks[axis]) - 1
        lead = 0 if boundary == "none" and i == 0 else halo
        trail = 0 if boundary == "none" and i == last else halo
        if block.shape[axis] != chunks[axis][i] + lead + trail:
            raise RuntimeError("Dask gave a block of %d rows or columns where its chunk of %d "
                               "with halos of %d and %d has %d" % (
                                   block.shape[axis], chunks[axis][i], lead, trail,
                                   chunks[axis][i] + lead + trail))
        origin.append(starts[axis][i] - lead)
    return tuple(origin)


def _run_round(block, job, count, first_pass, halo, block_id):
    """One chunk of one round of :func:`iterate`, halo included: `count`
    passes from pass `first_pass`, every array's channels side by side."""
    (body, names, fed, outputs, types, params, prelude, gpu_edge, models, widths, at, whole,
     chunks, starts, boundary, glsl) = job
    if block.size == 0:
        return _np.empty(block.shape, _np.float32)
    origin = _origin_of(block, block_id, halo, chunks, starts, boundary)

    def on_gl():
        ctx = _make_context()
        kernel = _kernel(body, names, outputs, types, prelude, state=True, glsl=glsl)
        pieces = {n: ctx.array(_block(block[..., at[i]:at[i + 1]], ndim, kind), edge=gpu_edge)
                  for i, (n, (ndim, kind)) in enumerate(zip(names, models))}
        feedback = dict(zip(outputs or (_gpgpu.DEFAULT_OUTPUT,), fed))
        result = kernel.iterate(count, feedback, **pieces, **params, first_pass=first_pass,
                                origin=origin, whole=whole)
        result = result if isinstance(result, tuple) else (result,)
        new = [r.numpy().astype(_np.float32).reshape(r.shape[:2] + (widths[i],))
               for i, r in enumerate(result)]
        kept = [block[..., at[i]:at[i + 1]] for i in range(len(fed), len(names))]
        return _np.concatenate(new + kept, axis=2)
    return _on_gl_thread(on_gl)


def iterate(body, state, passes, reach, inputs=None, params=None, prelude="", edge="clamp",
            passes_per_round=None, glsl=""):
    """`passes` passes of a stencil kernel over Dask arrays, each reading the
    one before; returns the state after the last (a tuple for several).

    `state` maps each fed-back name to its Dask array (``(H, W)`` or
    ``(H, W, C)``, of any of the dtypes :func:`map_blocks` takes): the body
    reads the name and writes its next value (``gl_FragColor`` for one state
    array, ``out_NAME`` for several). `inputs` are read but not changed.
    `reach` is how many texels a pass reads beyond its own (1 for a 5-point
    stencil). The run goes in rounds of K passes (see :func:`rounds`), each
    chunk with a halo K x reach texels deep that the round then trims, so
    every chunk's interior is exactly what one context would compute on the
    whole array. `edge` is every array's edge mode (one of
    :data:`gpgpu.EDGES`; see :data:`BOUNDARIES`). Each round's passes carry
    on the pass numbers of the rounds before, and each chunk its place in
    the whole array, halo included. `passes`, `reach` and
    `passes_per_round` are checked as the graph is built (see
    :func:`rounds`). `glsl` as for :func:`map_blocks`."""
    _texts(body, prelude)
    _gpgpu._text(glsl, "glsl")
    _core.check_edge(_gpgpu._text(edge, "edge"))
    passes, reach = _passes(passes), _count(reach, "reach")
    if passes_per_round is not None:
        passes_per_round = _count(passes_per_round, "passes_per_round")
    inputs = dict(inputs or {})
    state = dict(state or {})
    # Each state array's output feeds it back, as the library pairs them.
    _core.pair_feedback(list(state), list(state) + list(inputs),
                              [(name, name) for name in state])
    if set(state) & set(inputs):
        raise ValueError("%r is both state and input" % sorted(set(state) & set(inputs))[0])
    both = {name: _check(name, array)
            for name, array in list(state.items()) + list(inputs.items())}
    types, params = _params(params)
    names = tuple(both)
    fed = tuple(state)
    models = list(both.values())
    widths = [_planes(a)[1] for a in models]
    at = _np.concatenate(([0], _np.cumsum(widths))).astype(int).tolist()
    arrays = _same_chunks(both)
    # One Dask array with every array's channels side by side: one halo
    # exchange a round for all of them. float32 holds every float16 and
    # uint8 value exactly, so the side-by-side form loses nothing.
    stacked = _da.concatenate([a.astype(_np.float32) for a in arrays], axis=2).rechunk({2: -1})
    boundary = BOUNDARIES[edge]
    gpu_edge = "clamp" if edge == "wrap" else edge
    outputs = fed if len(fed) > 1 else None
    whole = stacked.shape[:2]
    chunks = stacked.chunks[:2]
    starts = [_starts(c) for c in chunks]

    job = _shared((body, names, fed, outputs, types, params, prelude, gpu_edge,
                    tuple((m.ndim, m.dtype) for m in models), widths, at, whole, chunks, starts,
                    boundary, glsl))

    done = 0
    for count in rounds(passes, reach, stacked.chunks, passes_per_round):
        depth = {0: count * reach, 1: count * reach, 2: 0}
        stacked = stacked.map_overlap(_run_round, depth=depth, boundary=boundary,
                                      dtype=_np.float32, meta=_META, job=job, count=count,
                                      first_pass=1 + done, halo=count * reach)
        done += count
    _check_workers()
    return _unstack(stacked[..., :at[len(fed)]], widths[:len(fed)], models[:len(fed)])


_OPS = {"sum": _np.sum, "min": _np.min, "max": _np.max}


def reduce(array, op="sum"):
    """`op` (sum, min or max) of each channel of a Dask array ``(H, W)`` or
    ``(H, W, C)``: a Dask array of one float a channel (one for ``(H, W)``).
    Each chunk is reduced on the GPU (a float32 tree: about log2(texels of
    the chunk) roundings), the chunks' results then by NumPy in float64 for
    a sum. A uint8 array's are of its values 0 to 255, as NumPy's: a sum
    exactly NumPy's integer while it stays below 2**24."""
    _core.check_reduction(_gpgpu._text(op, "op"))
    array = _check("array", array)
    ndim, dtype = array.ndim, array.dtype
    width = _planes(array)[1]
    planes = _planes(array)[0]

    def chunk(block, axis, keepdims):
        if block.size == 0:  # Dask finding out what a chunk's result is
            return _np.empty((0, 0, width), _np.float64 if op == "sum" else _np.float32)

        def on_gl():
            ctx = _make_context()
            return getattr(ctx, op)(ctx.array(_block(block, ndim, dtype)))
        kind = _np.float64 if op == "sum" else _np.float32
        return _on_gl_thread(on_gl).astype(kind)[None, None, :]

    def aggregate(pieces, axis, keepdims):
        result = _OPS[op](pieces, axis=axis, keepdims=keepdims)
        return result.astype(_np.float32)

    result = _da.reduction(planes, chunk, aggregate, axis=(0, 1), dtype=_np.float32,
                          concatenate=True, keepdims=False, meta=_np.empty((0,), _np.float32))
    _check_workers()
    return result


def random(shape, chunks, *, seed, dtype="float32", stream=0):
    """A Dask array ``(H, W)`` or ``(H, W, C)`` of uniform random numbers in
    [0, 1), chunked along H and W by `chunks` (as ``dask.array`` takes them,
    for H and W or for every axis; the channels stay one block):
    each block is :meth:`gpgpu.Context.random` at its place in the whole
    array, so it holds the numbers one context gives the whole array, for
    any chunks."""
    return _random(shape, chunks, seed, dtype, stream, "random")


def standard_normal(shape, chunks, *, seed, dtype="float32", stream=0):
    """The same as :func:`random` of standard normal numbers
    (:meth:`gpgpu.Context.standard_normal`)."""
    return _random(shape, chunks, seed, dtype, stream, "standard_normal")


def _random(shape, chunks, seed, dtype, stream, method):
    shape = _gpgpu._shape(shape)
    if len(shape) not in (2, 3):
        raise ValueError("gpgpu.dask takes arrays (H, W) or (H, W, C), not of shape %r" % (shape,))
    seed = _gpgpu._word(seed, "seed", 64)
    stream = _gpgpu._word(stream, "stream", 32)
    dtype = _gpgpu._dtype(dtype)
    _core.check_random("normal" if method == "standard_normal" else "uniform", dtype)
    _core.grid(list(shape))  # the library's refusal of a shape it cannot hold
    # `chunks` for H and W, or for every axis; the channels are one block,
    # as everywhere in this module.
    if not isinstance(chunks, (_numbers.Integral, str)) and len(chunks) == 2 < len(shape):
        chunks = tuple(chunks) + (-1,)
    chunks = _da.core.normalize_chunks(chunks, shape, dtype=_np.dtype(dtype))
    chunks = chunks[:2] + tuple((side,) for side in shape[2:])
    starts = [_starts(c) for c in chunks[:2]]
    whole = shape[:2]

    def block(block_id, block_info=None):
        origin = (starts[0][block_id[0]], starts[1][block_id[1]])
        size = tuple(chunks[axis][block_id[axis]] for axis in range(len(shape)))
        if 0 in size:
            return _np.empty(size, dtype)

        def on_gl():
            ctx = _make_context()
            made = getattr(ctx, method)(size, seed=seed, dtype=dtype, stream=stream,
                                        origin=origin, whole=whole)
            return made.numpy()
        return _on_gl_thread(on_gl)

    result = _da.map_blocks(block, dtype=_np.dtype(dtype), chunks=chunks,
                           meta=_np.empty((0,) * len(shape), dtype))
    _check_workers()
    return result
