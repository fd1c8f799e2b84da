"""Kernels over Dask arrays: chunk by chunk, one GL context per worker process.

A Dask array of shape ``(H, W, 4)`` (float32, chunked along H and W only) is
many NumPy blocks; these functions run a kernel on each block in the process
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
"""

import concurrent.futures
import os
import threading

import dask.array as da
import numpy as np

import gpgpu
from gpgpu import _core

__all__ = ["context", "map_blocks", "iterate", "reduce", "rounds", "halo_cost", "BOUNDARIES"]

#: How each edge mode is kept across chunks. Periodic edges take their halo
#: from the opposite side of the array (Dask's "periodic"). Every other mode
#: gets no halo at the array's own edge ("none"): the chunk's texture edge is
#: the array's edge there, and the kernel's own edge mode reads past it as it
#: would on the whole array. (Padding once with Dask's "nearest", "reflect"
#: or 0 would be exact for one pass only: the padded texels change with each
#: pass, where a clamped, mirrored or zero edge keeps reading the live edge.)
BOUNDARIES = {edge: "periodic" if edge == "wrap" else "none" for edge in gpgpu.EDGES}

# Given to Dask as what a block is, so that it never calls a kernel on an
# empty array to find out (which would make a GL context in the client).
_META = np.empty((0, 0, 0), np.float32)

_lock = threading.Lock()
_executor = None
_context = None
_kernels = {}


def _gl_thread():
    global _executor
    with _lock:
        if _executor is None:
            _executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="gpgpu-gl")
        return _executor


def _on_gl_thread(function, *args):
    """Runs `function` on the process's GL thread and returns its result."""
    return _gl_thread().submit(function, *args).result()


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
        if "LP_NUM_THREADS" not in os.environ:
            workers = _workers_here()
            if workers:
                os.environ["LP_NUM_THREADS"] = str(max(1, (os.cpu_count() or 1) // workers))
        _context = gpgpu.Context()
    return _context


def context():
    """This process's headless context, made the first time it is asked for.
    Use it only through the functions of this module (it lives on their GL
    thread)."""
    return _on_gl_thread(_make_context)


def _types(params):
    """Each parameter's GLSL type, as the library infers it from the value:
    one whole number an int, one other number a float, 2 to 4 numbers a vector."""
    return tuple((name, _core.param_type_of(name, value)) for name, value in sorted(params.items()))


def _kernel(body, inputs, outputs, types, prelude):
    """A kernel of this process, built once for each distinct text."""
    key = (body, tuple(inputs), outputs, types, prelude)
    kernel = _kernels.get(key)
    if kernel is None or kernel.context.closed:
        kernel = _make_context().kernel(body, inputs=inputs, outputs=outputs,
                                        params=dict(types), prelude=prelude)
        _kernels[key] = kernel
    return kernel


def _check(name, array):
    if any(np.isnan(side) for side in array.shape):
        raise ValueError("the Dask array %r has chunks of unknown size; compute them first "
                         "(compute_chunk_sizes)" % name)
    _core.grid([int(side) for side in array.shape])  # the library's rule for a shape
    if array.ndim != 3:
        raise ValueError("the Dask array %r has shape %r; give (H, W, 4)" % (name, array.shape))
    if len(array.chunks[2]) != 1:
        raise ValueError("the Dask array %r is chunked along its last axis; chunk only H and W"
                         % name)


def _same_chunks(arrays):
    names = list(arrays)
    first = arrays[names[0]]
    for name in names[1:]:
        if arrays[name].shape != first.shape:
            raise ValueError("the Dask arrays %r and %r differ in shape (%r against %r)"
                             % (names[0], name, first.shape, arrays[name].shape))
    return da.core.unify_chunks(*[v for a in arrays.values() for v in (a, "ijk")])[1]


def _unstack(stacked, count):
    pieces = tuple(stacked[..., 4 * i:4 * (i + 1)] for i in range(count))
    return pieces[0] if count == 1 else pieces


def _starts(chunks):
    """Where each chunk of one axis starts in the whole array."""
    return np.concatenate(([0], np.cumsum(chunks)[:-1])).astype(int).tolist()


def _edges(edges):
    """The edge of each name, each checked by the library now, in the client."""
    for edge in edges.values():
        _core.check_edge(edge)
    return edges


def map_blocks(body, inputs, outputs=None, params=None, prelude="", edges=None):
    """A kernel over Dask arrays, block by block: returns a Dask array shaped
    like the inputs (a tuple of them for several `outputs`).

    `inputs` maps each name the body reads to a Dask array of shape
    ``(H, W, 4)``; all of one shape, re-chunked to common chunks. `params`
    maps names to values (a float, an int, or 2 to 4 floats, whose Python
    type sets the GLSL type: give ``2.0`` for a float). A block sees only
    itself: a body that reads neighbours gets the block's edge mode (`edges`,
    clamp by default) at block edges; use :func:`iterate` for stencils. Each
    block's kernel reads ``wholeTexel`` and ``wholeSize`` as on the whole
    array (``passNumber`` is 1)."""
    if not inputs:
        raise ValueError("map_blocks needs at least one input array")
    for name, array in inputs.items():
        _check(name, array)
    params = dict(params or {})
    types = _types(params)
    edges = _edges(dict(edges or {}))
    names = tuple(inputs)
    arrays = _same_chunks(inputs)
    count = len(outputs) if outputs else 1
    whole = arrays[0].shape[:2]
    starts = [_starts(c) for c in arrays[0].chunks[:2]]

    def run_block(*blocks, block_id):
        if any(b.size == 0 for b in blocks):
            return np.empty(blocks[0].shape[:2] + (4 * count,), np.float32)
        origin = (starts[0][block_id[0]], starts[1][block_id[1]])

        def on_gl():
            ctx = _make_context()
            kernel = _kernel(body, names, tuple(outputs) if outputs else None, types, prelude)
            bound = {n: ctx.array(b, edge=edges.get(n, "clamp")) for n, b in zip(names, blocks)}
            result = kernel(**bound, **params, origin=origin, whole=whole)
            result = result if isinstance(result, tuple) else (result,)
            return np.concatenate([r.numpy() for r in result], axis=2)
        return _on_gl_thread(on_gl)

    chunks = arrays[0].chunks[:2] + ((4 * count,),)
    stacked = da.map_blocks(run_block, *arrays, dtype=np.float32, chunks=chunks, meta=_META)
    return _unstack(stacked, count)


def rounds(passes, reach, chunks, passes_per_round=None):
    """How `passes` passes split into rounds: a list of pass counts, each
    round's halo (count x reach texels) at most an eighth of the smallest
    chunk side, so the halo's extra work stays near half a chunk or less."""
    if passes < 1 or reach < 1:
        raise ValueError("passes and reach must be at least 1")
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


def iterate(body, state, passes, reach, inputs=None, params=None, prelude="", edge="clamp",
            passes_per_round=None):
    """`passes` passes of a stencil kernel over Dask arrays, each reading the
    one before; returns the state after the last (a tuple for several).

    `state` maps each fed-back name to its Dask array ``(H, W, 4)``: the body
    reads the name and writes its next value (``gl_FragColor`` for one state
    array, ``out_NAME`` for several). `inputs` are read but not changed.
    `reach` is how many texels a pass reads beyond its own (1 for a 5-point
    stencil). The run goes in rounds of K passes (see :func:`rounds`), each
    chunk with a halo K x reach texels deep that the round then trims, so
    every chunk's interior is exactly what one context would compute on the
    whole array. `edge` is every array's edge mode (one of
    :data:`gpgpu.EDGES`; see :data:`BOUNDARIES`). Each round's passes carry
    on the pass numbers of the rounds before, and each chunk its place in
    the whole array, halo included."""
    _core.check_edge(edge)
    inputs = dict(inputs or {})
    both = dict(state)
    both.update(inputs)
    if not state:
        raise ValueError("iterate needs at least one state array")
    if set(state) & set(inputs):
        raise ValueError("%r is both state and input" % sorted(set(state) & set(inputs))[0])
    for name, array in both.items():
        _check(name, array)
    params = dict(params or {})
    types = _types(params)
    names = tuple(both)
    fed = tuple(state)
    arrays = _same_chunks(both)
    # One Dask array with every array's 4 channels side by side: one halo
    # exchange a round for all of them.
    stacked = da.concatenate(arrays, axis=2).rechunk({2: -1})
    boundary = BOUNDARIES[edge]
    gpu_edge = "clamp" if edge == "wrap" else edge
    outputs = fed if len(fed) > 1 else None
    whole = stacked.shape[:2]
    chunks = stacked.chunks[:2]
    starts = [_starts(c) for c in chunks]

    def origin_of(block, block_id, halo):
        """The block's first texel in the whole array: its chunk's first
        minus the halo in front of it (none at the array's own edge unless
        the edges are periodic, whose halo wraps around)."""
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

    def run_round(block, count, first_pass, halo, block_id):
        if block.size == 0:
            return np.empty(block.shape, np.float32)
        origin = origin_of(block, block_id, halo)

        def on_gl():
            ctx = _make_context()
            kernel = _kernel(body, names, outputs, types, prelude)
            pieces = {n: ctx.array(np.ascontiguousarray(block[..., 4 * i:4 * (i + 1)]),
                                   edge=gpu_edge) for i, n in enumerate(names)}
            feedback = dict(zip(outputs or (gpgpu.DEFAULT_OUTPUT,), fed))
            result = kernel.iterate(count, feedback, **pieces, **params, first_pass=first_pass,
                                    origin=origin, whole=whole)
            result = result if isinstance(result, tuple) else (result,)
            new = [r.numpy() for r in result]
            kept = [block[..., 4 * i:4 * (i + 1)] for i in range(len(fed), len(names))]
            return np.concatenate(new + kept, axis=2)
        return _on_gl_thread(on_gl)

    done = 0
    for count in rounds(passes, reach, stacked.chunks, passes_per_round):
        depth = {0: count * reach, 1: count * reach, 2: 0}
        stacked = stacked.map_overlap(run_round, depth=depth, boundary=boundary,
                                      dtype=np.float32, meta=_META, count=count,
                                      first_pass=1 + done, halo=count * reach)
        done += count
    return _unstack(stacked[..., :4 * len(fed)], len(fed))


_OPS = {"sum": np.sum, "min": np.min, "max": np.max}


def reduce(array, op="sum"):
    """`op` (sum, min or max) of each channel of a Dask array ``(H, W, 4)``:
    a Dask array of 4 floats. Each chunk is reduced on the GPU (a float32
    tree: about log2(texels of the chunk) roundings), the chunks' four
    floats then by NumPy in float64 for a sum."""
    _core.check_reduction(op)
    _check("array", array)

    def chunk(block, axis, keepdims):
        if block.size == 0:  # Dask finding out what a chunk's result is
            return np.empty((0, 0, 4), np.float64 if op == "sum" else np.float32)

        def on_gl():
            ctx = _make_context()
            return getattr(ctx, op)(ctx.array(np.ascontiguousarray(block)))
        return _on_gl_thread(on_gl).astype(np.float64 if op == "sum" else np.float32)[None, None, :]

    def aggregate(pieces, axis, keepdims):
        result = _OPS[op](pieces, axis=axis, keepdims=keepdims)
        return result.astype(np.float32)

    return da.reduction(array, chunk, aggregate, axis=(0, 1), dtype=np.float32,
                        concatenate=True, keepdims=False, meta=np.empty((0,), np.float32))
