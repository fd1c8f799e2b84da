"""gpgpu: NumPy arrays (float32, float16, uint8) computed on the GPU by GLSL kernels.

A few lines of GLSL written for one output element become a fragment shader
that runs over a whole array at once::

    import numpy as np
    import gpgpu

    ctx = gpgpu.Context()                        # headless: no window, no X server
    x = ctx.array(np.random.rand(480, 640, 4))   # float64 is converted to float32
    y = ctx.array(np.ones((480, 640, 4), np.float32))
    axpy = ctx.kernel("gl_FragColor = a * texture2D(x, location) + texture2D(y, location);",
                      inputs=("x", "y"), params={"a": "float"})
    r = axpy(x=x, y=y, a=2.0)                    # a new GPU array shaped like x
    print(r.numpy(), ctx.sum(r))

Arrays are ``(H, W)``, ``(H, W, C)`` with C of 1 to 4 (H rows of W texels of C
channels; NumPy row i is texel row i, sampled at ``location.y = (i + 0.5) /
H``) or one-dimensional (any length; four values a texel, in rows of at most
1024 texels, zeros after the last), of float32, float16 or uint8. A kernel body reads each input name as a ``sampler2D`` at
``location`` (and ``NAMEScale``, one over the array's width and height, the
step to a neighbouring texel) and writes ``gl_FragColor``, or ``out_NAME``
for each of several named outputs. ``passNumber`` is the pass being run
(1 first; it counts the passes of :meth:`Kernel.iterate`), ``wholeTexel``
the texel's column and row and ``wholeSize`` the texel grid's width and
height, which a call given a place (``first_pass=``, ``origin=``,
``whole=``) reads as in one call on the whole array. Every input is on the
output's texel grid unless the kernel resamples it (``resample=``). The
toolkit's library decides every rule of a call (which names a kernel can
take, what a parameter can hold, grids, edges); its refusals are
:class:`MisuseError`, also a ``ValueError``.

A context and everything made in it belong to the thread that made it: any
GL work asked from another thread raises :class:`MisuseError`. Objects
dropped on another thread are freed at the owner thread's next call, or at
once when that thread has ended (the dropping thread takes the GL context
over). The GIL is released while GL works; Ctrl-C still stops a long
:meth:`Kernel.iterate` within about 100 ms, after a whole pass.

A GL context does not survive ``os.fork()``: in a child made by fork (a
``multiprocessing`` pool with the fork start method, say) every use of an
inherited context, array or kernel, and ``Context()`` itself, raises
:class:`MisuseError` at once, and dropping them there frees nothing of the
parent's. Start child processes with the spawn or forkserver method
(``multiprocessing.get_context("spawn")``), each making its own context.
"""

import numbers as _numbers
import os as _os
import sys as _sys

import numpy as _np

from .errors import (BuildError, DtypeError, Error, MissingFeatureError, MisuseError,
                     ResourceError)
from . import _core
from ._version import __version__

__all__ = [
    "Context", "Array", "Kernel", "Reduction", "devices",
    "Error", "BuildError", "ResourceError", "MissingFeatureError", "MisuseError", "DtypeError",
    "EDGES", "PARAMETER_TYPES", "REDUCTIONS", "DEFAULT_OUTPUT", "DTYPES", "threads_for",
]

#: The edge modes an array can have: what a kernel reads past its edge. The
#: edge texel (NumPy's pad mode "edge"), the opposite side ("wrap"), the mirror
#: image with the edge texel repeated ("symmetric"), or zeros ("constant").
EDGES = _core.EDGES
#: The GLSL types a kernel parameter can have.
PARAMETER_TYPES = _core.PARAMETER_TYPES
#: The element types an array can have: float32, float16 (half the memory;
#: an output stores NumPy's astype(np.float16) of what the kernel wrote) and
#: uint8 (kernels see k / 255; an output stores round(clamp(v, 0, 1) * 255)).
DTYPES = _core.DTYPES
#: The reductions ``Context.reduction`` knows.
REDUCTIONS = _core.REDUCTIONS
#: The name of a kernel's one output when it names none: the key of
#: :meth:`Kernel.iterate`'s feedback, as in ``{"result": "x"}``.
DEFAULT_OUTPUT = _core.DEFAULT_OUTPUT

# Keywords of the calls themselves, which no input or parameter may take.
_KEYWORDS = frozenset(("out", "outs", "shape", "dtype", "passes", "feedback", "every", "callback",
                       "first_pass", "origin", "whole"))
# How far Context.gl_objects looks for GL names by default.
_NAME_PROBE = 1 << 16


def threads_for(shape):
    """The llvmpipe threads a pass over an array of `shape` is fastest with,
    as measured: a thread for each 10 000 texels of its texel grid, at most
    one a core, 32 (llvmpipe's most) and one a 64 x 64 tile (llvmpipe's
    unit of work), and 0 (the calling thread draws) where that leaves fewer
    than two. For ``Context(threads=...)`` when the size is known before
    the context is made; large arrays want every core, small ones fewer.
    A shape no array can have raises :class:`MisuseError`, and one whose
    texel grid has a side above ``GL_MAX_TEXTURE_SIZE`` (the living
    context's, llvmpipe's 16384 when none lives) :class:`ResourceError`, as
    making the array would."""
    return _core.threads_for(list(_shape(shape)))


def devices():
    """The EGL devices this machine enumerates, in the order ``Context(device=N)``
    numbers them: for each, its EGL extension list (which names its driver),
    possibly empty. An empty list when EGL offers no device enumeration."""
    return list(_core.devices())


def _shape(shape):
    """A shape as a tuple of non-negative ints, from an int or a sequence of them."""
    if isinstance(shape, _numbers.Integral):
        shape = (shape,)
    try:
        sides = tuple(shape)
    except TypeError:
        raise TypeError("a shape is an int or a tuple of ints, not %r" % (shape,)) from None
    for side in sides:
        if isinstance(side, bool) or not isinstance(side, _numbers.Integral):
            raise TypeError("a shape is an int or a tuple of ints, not %r" % (shape,))
        if side < 0:
            raise ValueError("a shape cannot have a negative side: %r" % (sides,))
        if side >= 2 ** 64:
            # No size_t holds it, so the library never sees it: its sentence
            # for a shape too large, said here.
            raise MisuseError("shape %r is too large" % (sides,))
    return tuple(int(side) for side in sides)


def _refuse_dtype(dtype):
    """Raises DtypeError for a dtype no array holds, in the library's words."""
    native = dtype.newbyteorder("=")
    if not dtype.isnative and native.name in DTYPES:
        raise DtypeError("%r is in another byte order than this machine's: give %s"
                         % (dtype.str, native.name))
    try:
        _core.check_dtype(str(dtype))
    except MisuseError as refused:
        raise DtypeError(str(refused)) from None


def _native_dtype(dtype):
    """The dtype data of `dtype` is taken as: this machine's byte order of a
    float32, float16 or float64 stored in the other (a file written on
    another machine, ``>f4``), else `dtype` itself."""
    if not dtype.isnative:
        native = dtype.newbyteorder("=")
        if native.name in DTYPES or native == _np.float64:
            return native
    return dtype


def _values(data, what):
    """`data` as a C-contiguous ndarray the GPU can hold: float32, float16 and
    uint8 as they are, in this machine's byte order, and float64 as float32
    by the library's rule (a finite value beyond float32's range raises
    MisuseError; copied only when needed). Other dtypes raise TypeError in
    the library's words."""
    if not isinstance(data, _np.ndarray):
        data = _np.asarray(data)
    dtype = _native_dtype(data.dtype)
    if dtype != data.dtype:
        data = data.astype(dtype)  # the same values, its bytes swapped
    if dtype == _np.float64:
        return _core.float32_of(data, [])
    if dtype.name not in DTYPES or not dtype.isnative:
        _refuse_dtype(dtype)
    # Not ascontiguousarray, which makes a 0-d array one of shape (1,): the
    # library says what a shape cannot be.
    return _np.asarray(data, dtype=dtype, order="C")


def _dtype(dtype):
    """A dtype the GPU can hold, from anything numpy.dtype takes."""
    try:
        dtype = _np.dtype(dtype)
    except TypeError:
        raise TypeError("dtype must be one of %s, not %r" % (", ".join(DTYPES), dtype)) from None
    if dtype.name not in DTYPES or not dtype.isnative:
        _refuse_dtype(dtype)
    return dtype.name


def _text(value, what):
    """`value` as a str that has a UTF-8 form, which is how the library takes text."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError("%s holds U+%04X at offset %d, a lone surrogate, which is no text "
                         "GL can be given" % (what, ord(value[error.start]), error.start)) from None
    return value


def _names(names, what, keywords=True):
    """Names as a tuple of str. Which names a kernel can take is the
    library's to decide; only the keywords of the calls, which would never
    reach a kernel as its inputs and parameters, are refused here."""
    if isinstance(names, str):
        names = (names,)
    try:
        names = tuple(names)
    except TypeError:
        raise TypeError("the %s names must be a str or a sequence of them, not %s"
                        % (what, type(names).__name__)) from None
    for name in names:
        _text(name, "an %s name" % what if what[0] in "aeiou" else "a %s name" % what)
        if keywords and name in _KEYWORDS:
            raise MisuseError("the %s name %r is a keyword of the kernel's calls; choose another"
                              % (what, name))
    return names


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral):
        raise TypeError("%s must be an int, not %r" % (what, value))
    if not -2 ** 31 <= value < 2 ** 31:
        raise ValueError("%s is %d, beyond int's range" % (what, value))
    return int(value)


def _pair(value, what):
    try:
        first, second = value
    except (TypeError, ValueError):
        raise TypeError("%s must be two ints, not %r" % (what, value)) from None
    return _int(first, what), _int(second, what)


def _place(first_pass, origin, whole):
    """A call's place as the core takes it: the first pass number, the
    output's first texel as (column, row), the whole grid as (width, height),
    0 for the output's own."""
    row, column = _pair(origin, "origin")
    rows, columns = 0, 0
    if whole is not None:
        rows, columns = _pair(whole, "whole")
        if rows < 1 or columns < 1:
            raise ValueError("whole must be at least one texel each way, not %r" % (whole,))
    return [_int(first_pass, "first_pass"), column, row, columns, rows]


# ---------------------------------------------------------------------------
# Arrays as NumPy arrays: operators, ufuncs, where, clip, astype, channels,
# stacks, slices and reductions, each an expression of the library's, lazy
# until its value is needed, then computed in one pass however many
# operations it holds (split into more by the library where it names more
# arrays than a pass samples). The library decides every rule (which ufuncs, shapes
# and dtypes it takes, and NumPy's result dtypes); this turns Python values
# into its operands and its results into arrays and NumPy values.

# An expression holding more nodes than this is computed before it joins a
# larger one, so that no program grows without bound.
_MOST_NODES = 256


def _operand(value):
    """The library's expression of an operand: an array (pending or not), a
    number, a NumPy scalar or a (C,) channel vector of numbers; None for
    anything else, which the operation then does not take."""
    if isinstance(value, Array):
        return value._expression()
    if isinstance(value, _np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (bool, _np.bool_, _numbers.Integral)):
        return _core.expr_scalar(float(int(value)), True)
    if isinstance(value, (_numbers.Real, _np.floating)):
        return _core.expr_scalar(float(value), False)
    if isinstance(value, (_np.ndarray, list, tuple)):
        data = _np.asarray(value)
        if data.ndim == 1 and data.dtype.kind in "biuf":
            return _core.expr_vector([float(v) for v in data])
    return None


def _pending_under(value):
    """The pending arrays an operand's expression would compute again: it, if
    pending, and those under its pending operands."""
    found, todo = set(), [value]
    while todo:
        v = todo.pop()
        if isinstance(v, _Pending) and v._expr is not None and v not in found:
            found.add(v)
            todo.extend(v._under)
    return found


def _build(make, operands):
    """A pending array of make(expressions of the operands), or
    NotImplemented when an operand is of no kind an expression takes. A
    pending array that two operands' expressions hold (``u`` in
    ``u + 0.1 * (v - u)``) is computed first, once, the outermost first:
    the expression then reads its result, and a loop of such steps builds
    one program."""
    arrays = [o for o in operands if isinstance(o, Array)]
    if not arrays:
        return NotImplemented
    while True:
        seen, shared = set(), set()
        for o in operands:
            group = _pending_under(o)
            shared |= seen & group
            seen |= group
        if not shared:
            break
        max(shared, key=lambda p: p._expr.nodes).eval()
    for o in operands:
        if isinstance(o, _Pending) and o._expr is not None and o._expr.nodes > _MOST_NODES:
            o.eval()
    exprs = []
    for o in operands:
        e = _operand(o)
        if e is None:
            return NotImplemented
        exprs.append(e)
    expr = make(*exprs)
    if expr is None:
        return NotImplemented
    # The pending operands, whose expressions this one holds.
    return _Pending(arrays[0]._context, expr,
                    tuple(o for o in operands if isinstance(o, _Pending) and o._expr is not None))


def _pending_of(value):
    return (value,) if isinstance(value, _Pending) and value._expr is not None else ()


def _ufunc(name, *operands):
    return _build(lambda *e: _core.expr_ufunc(name, list(e)), operands)


def _assign(target, value):
    """Makes `target` hold `value` (an expression's pending array, or an
    array), stored as target's shape, dtype and edge: computed into new
    storage, which then becomes target's, so no pass reads the texture it
    writes and expressions still pending on target's old value keep it."""
    expr = value._expression()
    core = expr.compute(target._context._core, list(target.shape), str(target.dtype),
                        target.edge)
    if isinstance(target, _Pending):
        target._expr, target._under = None, ()
    _CORE_SLOT.__set__(target, core)
    return target


def _expression(self):
    return _core.expr_array(self._core)


def _eval(self):
    """Computes the array's expression now, in one pass (more where it names
    more arrays than a pass samples), if it has one not yet computed; returns
    the array."""
    return self


def _binary(name):
    def forward(self, other):
        return _ufunc(name, self, other)

    def reflected(self, other):
        return _ufunc(name, other, self)

    return forward, reflected


def _in_place(name):
    def operator(self, other):
        value = _ufunc(name, self, other)
        if value is NotImplemented:
            return value
        return _assign(self, value)

    return operator


def _unary(name):
    return lambda self: _ufunc(name, self)


# Functions of NumPy's that an array answers with an expression (or, for
# the reductions, a number); any other NumPy function reads the data.
def _np_where(condition, x=None, y=None):
    if x is None or y is None:
        return NotImplemented
    return _build(_core.expr_where, (condition, x, y))


def _np_clip(a, a_min, a_max, out=None, **kwargs):
    if kwargs:
        return NotImplemented
    value = _build(_core.expr_clip, (a, a_min, a_max))
    return value if out is None or value is NotImplemented else _assign(out, value)


def _reduction(op):
    def method(self, axis=None, dtype=None, out=None, keepdims=False):
        if dtype is not None or out is not None or keepdims:
            return NotImplemented
        axes = [] if axis is None else ([axis] if isinstance(axis, _numbers.Integral)
                                        else list(axis))
        result = self._expression().reduce(self._context._core, op, [int(a) for a in axes])
        if isinstance(result, tuple):
            values, dtype = result
            values = _np.asarray(values, dtype=dtype)
            return values[0] if axis is None or len(values) == 1 and self.ndim != 3 else values
        return _Pending(self._context, result, _pending_of(self))

    method.__name__ = op
    method.__doc__ = ("NumPy's %s of the array or expression (``axis`` None: every value; "
                      "(0, 1): one value a channel; -1: over the channels, an expression), "
                      "its map fused into the reduction's first pass." % op)
    return method


def _np_reduce(op):
    def function(a, axis=None, dtype=None, out=None, keepdims=False, **kwargs):
        if kwargs:
            return NotImplemented
        return _reduction(op)(a, axis, dtype, out, keepdims)

    return function


_FUNCTIONS = {
    _np.where: _np_where,
    _np.clip: _np_clip,
    _np.sum: _np_reduce("sum"),
    _np.amin: _np_reduce("min"),
    _np.amax: _np_reduce("max"),
    _np.mean: _np_reduce("mean"),
}
_FUNCTIONS[_np.min] = _FUNCTIONS[_np.amin]
_FUNCTIONS[_np.max] = _FUNCTIONS[_np.amax]


def _array_ufunc(self, ufunc, method, *inputs, out=None, **kwargs):
    if method != "__call__" or kwargs:
        return NotImplemented
    value = _ufunc(ufunc.__name__, *inputs)
    if value is NotImplemented or out is None:
        return value
    if len(out) != 1 or not isinstance(out[0], Array):
        return NotImplemented
    return _assign(out[0], value)


def _array_function(self, func, types, args, kwargs):
    handler = _FUNCTIONS.get(func)
    if handler is not None:
        return handler(*args, **kwargs)
    if func is _np.stack:
        return stack(*args, **kwargs)
    # Any other function reads the arrays' data, as it did before arrays
    # had functions of their own.
    def data(value):
        if isinstance(value, Array):
            return value.numpy()
        if isinstance(value, (list, tuple)):
            return type(value)(data(v) for v in value)
        return value
    return func(*data(args), **{k: data(v) for k, v in kwargs.items()})


def _getitem(self, key):
    """``a[..., 0]``, ``a[..., 1:3]``, ``a[10:20, 5:50]`` (with ``, :`` or
    ``, ...`` after it): part of the expression, not a copy of its own."""
    if not isinstance(key, tuple):
        key = (key,)
    expr = self._expression()
    shape = self.shape
    if len(key) == 2 and key[0] is Ellipsis:
        channel = key[1]
        size = shape[-1] if shape else 0
        if isinstance(channel, _numbers.Integral):
            index = int(channel) + size if channel < 0 else int(channel)
            return _Pending(self._context, _core.expr_channel(expr, index),
                            _pending_of(self))
        if isinstance(channel, slice):
            return _Pending(self._context, _core.expr_channels(expr, channel.indices(size)),
                            _pending_of(self))
    while len(key) > 2 and (key[-1] is Ellipsis or key[-1] == slice(None)):
        key = key[:-1]
    if len(key) == 2 and all(isinstance(k, slice) for k in key) and len(shape) >= 2:
        rows, columns = key[0].indices(shape[0]), key[1].indices(shape[1])
        return _Pending(self._context, _core.expr_slice(expr, rows, columns),
                        _pending_of(self))
    raise IndexError("an array takes a[..., c], a[..., c0:c1] and a[r0:r1, c0:c1] (unit steps), "
                     "not %r" % (key,))


def _iter(self):
    # Without it Python would iterate through __getitem__ with 0, 1, ... and
    # read the first refusal as the end: list(a) would be [] in silence.
    raise TypeError("a gpgpu array is not iterable on the GPU: iterate over a.numpy()")


def _astype(self, dtype):
    """The array (or expression) as `dtype`, part of the expression: a float to
    uint8 rounds to the nearest (ties to even) and clamps to 0..255, where
    NumPy wraps."""
    return _Pending(self._context, _core.expr_astype(self._expression(), _dtype(dtype)),
                    _pending_of(self))


def _clip(self, a_min, a_max):
    """``numpy.clip``: the array (or expression) limited to a_min..a_max,
    NaN kept, part of the expression."""
    return _np_clip(self, a_min, a_max)


def stack(arrays, axis=-1):
    """``numpy.stack(arrays, axis=-1)`` of 2 to 4 ``(H, W)`` arrays or
    expressions of one shape: an ``(H, W, len(arrays))`` expression."""
    arrays = list(arrays)
    if axis not in (-1, 2):
        raise MisuseError("gpgpu.stack stacks (H, W) arrays along a new channel axis "
                          "(axis=-1), not axis %r" % (axis,))
    return _build(lambda *e: _core.expr_stack(list(e)), arrays)


class _NumPyOperators:
    """NumPy's operators, ufuncs, functions, indexing and reductions of
    :class:`Array`, each an expression (see the section's notes above)."""

    __slots__ = ()
    __hash__ = object.__hash__
    _expression = _expression
    eval = _eval
    __add__, __radd__ = _binary("add")
    __sub__, __rsub__ = _binary("subtract")
    __mul__, __rmul__ = _binary("multiply")
    __truediv__, __rtruediv__ = _binary("divide")
    __pow__, __rpow__ = _binary("power")
    __mod__, __rmod__ = _binary("remainder")
    __iadd__ = _in_place("add")
    __isub__ = _in_place("subtract")
    __imul__ = _in_place("multiply")
    __itruediv__ = _in_place("divide")
    __ipow__ = _in_place("power")
    __imod__ = _in_place("remainder")
    __lt__ = _binary("less")[0]
    __le__ = _binary("less_equal")[0]
    __gt__ = _binary("greater")[0]
    __ge__ = _binary("greater_equal")[0]
    __eq__ = _binary("equal")[0]
    __ne__ = _binary("not_equal")[0]
    __neg__ = _unary("negative")
    __abs__ = _unary("absolute")
    __array_ufunc__ = _array_ufunc
    __array_function__ = _array_function
    __getitem__ = _getitem
    __iter__ = _iter
    astype = _astype
    clip = _clip
    sum = _reduction("sum")
    min = _reduction("min")
    max = _reduction("max")
    mean = _reduction("mean")


class _PassCount:
    """The count of passes of :class:`Context`."""

    __slots__ = ()

    @property
    def draws(self):
        """How many passes (quads) the GL context has drawn: a count to see that
        an expression ran as one pass."""
        return _core.draws(self._core)


class Array(_NumPyOperators):
    """An array on the GPU, made by :meth:`Context.array`,
    :meth:`Context.empty`, :meth:`Context.zeros`, a kernel call or :meth:`copy`:
    ``(N,)``, ``(H, W)`` or ``(H, W, C)`` with C from 1 to 4, of float32,
    float16 or uint8 (see :data:`DTYPES`).

    It keeps its context alive; dropping the last reference frees its GL
    texture. After :meth:`Context.close` any use of it raises
    :class:`MisuseError`. Its data stays on the GPU until :meth:`numpy`,
    :meth:`read` or ``numpy.asarray(a)`` copies it back.
    """

    __slots__ = ("_core", "_context", "__weakref__")

    def __init__(self, context, core):
        """Not for direct use: arrays come from a :class:`Context`."""
        self._context = context
        self._core = core

    @property
    def context(self):
        """The :class:`Context` the array lives in."""
        return self._context

    @property
    def shape(self):
        """The shape the array was made with."""
        return tuple(self._core.shape)

    @property
    def ndim(self):
        """The number of dimensions: 1, 2 or 3."""
        return len(self._core.shape)

    @property
    def size(self):
        """The number of values."""
        return self._core.values

    @property
    def dtype(self):
        """``numpy.float32``, ``numpy.float16`` or ``numpy.uint8``."""
        return _np.dtype(self._core.dtype)

    @property
    def nbytes(self):
        """The bytes of the values, as NumPy counts them (the GPU's storage
        also holds a one-dimensional array's padding)."""
        return self.size * self.dtype.itemsize

    def __len__(self):
        return self._core.shape[0]

    @property
    def grid(self):
        """``(width, height)`` of the texel grid that holds the values:
        ``(W, H)`` for ``(H, W)`` and ``(H, W, C)``, a texel holding the C
        channels of one place; for ``(N,)``, four values a texel,
        ``ceil(N / 4)`` texels in one row, or rows of 1024 texels when there
        are more."""
        return tuple(self._core.grid)

    @property
    def edge(self):
        """What kernels read past the array's edge: "clamp", "wrap", "mirror"
        or "zero" (see :data:`EDGES`); settable. For a one-dimensional array
        these are the edges of its texel grid."""
        return self._core.edge

    @edge.setter
    def edge(self, edge):
        self._core.edge = _text(edge, "edge")

    def numpy(self):
        """A new NumPy array of :attr:`shape` and :attr:`dtype` holding the data."""
        out = _np.empty(self._core.shape, self.dtype)
        self._core.read(out)
        return out

    def __array__(self, dtype=None, copy=None):
        if copy is False:
            raise ValueError("a gpgpu.Array's data is on the GPU: numpy.asarray copies it")
        data = self.numpy()
        return data if dtype is None else data.astype(dtype, copy=False)

    def read(self, out=None):
        """Copies the data into `out`, a writeable C-contiguous NumPy array of
        :attr:`shape` and :attr:`dtype`, allocating nothing, and returns
        `out`. With no `out`, the same as :meth:`numpy`."""
        if out is None:
            return self.numpy()
        if not isinstance(out, _np.ndarray):
            raise TypeError("out must be a numpy array, not %s" % type(out).__name__)
        self._core.read(out)
        return out

    def set(self, data):
        """Replaces the data with `data` (same shape and dtype; float64 into a
        float32 array is converted, as :meth:`Context.array` converts it; a
        non-contiguous array or one in the other byte order is copied
        first), in the storage the array has."""
        if not isinstance(data, _np.ndarray):
            data = _np.asarray(data)
        given = _native_dtype(data.dtype)
        if given != self.dtype and (given.name in DTYPES or given == _np.float64):
            if not (given == _np.float64 and self.dtype == _np.float32):
                raise TypeError("data is %s; the array holds %s" % (given.name, self.dtype))
        self._core.set(_values(data, "data"))

    def copy(self):
        """A new array on the GPU with the same shape, dtype, edge mode and data."""
        return Array(self._context, self._core.copy())

    def to_png(self, path, vmin=None, vmax=None, cmap=None):
        """Writes the array as an 8-bit PNG: grey, grey and alpha, RGB or RGBA
        for 1, 2, 3 or 4 channels (``(H, W)`` is one), with row 0 of the
        array as the top row of the picture, as NumPy and PIL show it.

        `vmin` is stored as 0 and `vmax` as 255, the values between them
        linearly (rounded to nearest, ties to even) and those past them
        clamped, NaN as 0; every value is 0 where ``vmin == vmax``. Left
        None, they are the values' own: a float array whose values all lie
        in 0..1 is stored as round(v * 255), and one whose values leave
        0..1 is scaled from its least to its greatest finite value, as
        matplotlib's ``imshow`` does (give ``vmin=0, vmax=1`` to clamp
        instead); a uint8 array is stored as it is (0 and 255, its bytes).
        A one-dimensional array has no picture (:class:`MisuseError`), nor
        has a `vmax` below `vmin` or an end that is not finite.

        `cmap` colours a one-channel array: ``"gray"`` (the grey picture
        itself), ``"viridis"``, ``"magma"`` or ``"coolwarm"``, as matplotlib
        names them; each grey byte k becomes entry k of the map's 256 RGB
        colours. Any other name, or a map for an array of 2 to 4 channels, is
        a :class:`MisuseError`. So is a `path` ending in another picture
        format's extension (.jpg, .jpeg, .gif, .bmp, .tif, .tiff, .webp):
        what is written is a PNG."""
        _core.check_png_path(_os.fsdecode(path))
        data = self._core.png(_picture_end(vmin, "vmin"), _picture_end(vmax, "vmax"),
                              _colour_map(cmap))
        with open(path, "wb") as file:
            file.write(data)

    def _repr_png_(self, vmin=None, vmax=None, cmap=None):
        """The picture of :meth:`to_png`, for notebooks; None where the array
        has none (one dimension), so the notebook shows its repr instead."""
        if self.ndim == 1:
            return None
        return self._core.png(_picture_end(vmin, "vmin"), _picture_end(vmax, "vmax"),
                              _colour_map(cmap))

    def __repr__(self):
        return "<gpgpu.Array shape=%r dtype=%s edge=%r>" % (self.shape, self.dtype, self.edge)


def _array(value, name):
    if not isinstance(value, Array):
        raise TypeError("%r must be a gpgpu.Array, not %s" % (name, type(value).__name__))
    return value


class _Program:
    """What kernels and reductions share: the built program and the binding
    of keyword arguments to its inputs and parameters."""

    def __init__(self, context, body, inputs, outputs, params, prelude, resample, state=False,
                 glsl=""):
        # `state`: the outputs may take their inputs' names, each then the
        # next value of its input (the library's state kernel), as
        # gpgpu.dask's iterate writes its state arrays.
        _text(body, "the kernel body")
        _text(prelude, "the prelude")
        self._context = context
        inputs = _names(inputs, "input")
        outputs = _names(outputs, "output") if outputs is not None else ()
        params = dict(params or {})
        _names(tuple(params), "parameter")
        for name, kind in params.items():
            _text(kind, "the type of the parameter %r" % name)
        self._params = params
        self._core = _core.Kernel(context._core, body, list(inputs), list(outputs),
                                  list(params.items()), prelude,
                                  list(_names(resample, "resampled input", False)), state,
                                  _text(glsl, "glsl"))
        self._inputs = self._core.inputs

    @property
    def context(self):
        """The :class:`Context` the program was built in."""
        return self._context

    @property
    def inputs(self):
        """The input names, in order."""
        return self._inputs

    @property
    def params(self):
        """The parameters: a dict of name to GLSL type."""
        return dict(self._params)

    @property
    def source(self):
        """The generated fragment shader, as GL compiled it."""
        return self._core.source

    @property
    def program(self):
        """The GL program's name, the same for every call: the program is
        built once, when the kernel is made."""
        return self._core.program

    def _bind(self, bindings):
        """(input arrays, parameter values) from a call's keyword arguments."""
        for name in bindings:
            if name not in self._params and name not in self._inputs:
                raise TypeError("the kernel has no input or parameter %r" % name)
        arrays = []
        for name in self._inputs:
            if name not in bindings:
                raise TypeError("the kernel's input %r is not given" % name)
            arrays.append(_array(bindings[name], name))
        values = []
        for name, kind in self._params.items():
            if name not in bindings:
                raise TypeError("the kernel's parameter %r (%s) is not given" % (name, kind))
            values.append(bindings[name])
        return arrays, values

    def _shape_of(self, arrays, shape):
        """The shape a pass covers: `shape`, or the first input's."""
        if shape is not None:
            return _shape(shape)
        if not arrays:
            raise ValueError("the kernel reads no array: give shape= (or out=)")
        return arrays[0].shape


class Kernel(_Program):
    """A GLSL kernel body built once into a program (by :meth:`Context.kernel`),
    run with any arrays and parameter values.

    Calls take every input and parameter by keyword. A new output takes the
    shape, dtype and edge mode of the first input (of its feedback input in
    :meth:`iterate`); ``shape=`` gives it that shape, clamped edges and the
    first input's dtype (float32 when the kernel reads no array);
    ``dtype=`` gives new outputs another dtype. ``out=`` (one output)
    or ``outs=`` (several, one array for each) writes into arrays you have
    instead, which keep their own shape and dtype. An output keeps only the
    channels it has: a one-channel output stores ``gl_FragColor.r``, a uint8
    one round(clamp(v, 0, 1) * 255), a float16 one what
    ``v.astype(np.float16)`` gives (nearest, ties to even, infinity past
    65504). A kernel of several outputs writes each as ``out_NAME``:
    ``gl_FragColor`` there is refused (:class:`MisuseError`). An output cannot
    also be an input that the same call samples (:class:`MisuseError`); one
    whose ``NAMEScale`` alone the body reads may be (no texel of it is
    read, and its scale is the output's size). Every input
    must be on the output's texel grid, so that ``location`` is the same
    texel in each, unless the kernel was made with it in ``resample=``
    (then it is sampled over the output at the nearest texel); any other is
    refused (:class:`MisuseError`). The kernel keeps its context alive.

    A call can stand in a larger computation that runs in pieces (a chunk of
    a bigger array, passes run in rounds): ``first_pass`` is the
    ``passNumber`` of its first pass, ``origin=(row, column)`` the output's
    first texel in the whole texel grid and ``whole=(rows, columns)`` that
    grid's size, so that ``passNumber``, ``wholeTexel`` and ``wholeSize``
    read as in one call on the whole array (``wholeTexel`` wraps around the
    whole grid, as a periodic halo does). ``location`` stays the coordinate
    for sampling the call's own arrays.
    """

    @property
    def outputs(self):
        """The output names; one unnamed output (the body writes
        ``gl_FragColor``) is called :data:`DEFAULT_OUTPUT`, "result", for
        :meth:`iterate`'s feedback."""
        return self._core.outputs

    def _destinations(self, out, outs, shape, arrays, feedback, dtype):
        """The output arrays: given, or new ones by the library's rule, like
        their feedback input, else of `shape` or like the first of `arrays`,
        of `dtype` if given."""
        names = self.outputs
        if out is not None and outs is not None:
            raise TypeError("give out= or outs=, not both")
        if out is not None:
            if len(names) != 1:
                raise TypeError("the kernel writes %d outputs %r: give outs=, one array each"
                                % (len(names), names))
            return [_array(out, "out")]
        if outs is not None:
            outs = list(outs)
            if len(outs) != len(names):
                raise ValueError("the kernel writes %d outputs %r and is given %d arrays"
                                 % (len(names), names, len(outs)))
            return [_array(a, "outs") for a in outs]
        shape = None if shape is None else list(_shape(shape))
        first = arrays[0]._core if arrays else None
        made = []
        for name in names:
            fed = feedback[name]._core if name in feedback else None
            made.append(Array(self._context, self._core.output(fed, shape, first, dtype)))
        return made

    def _prepare(self, out, outs, shape, dtype, bindings, feedback=None):
        """(inputs, values, outputs, feedback arrays by output name) of a call;
        `feedback` maps output names to input names."""
        if dtype is not None:
            if out is not None or outs is not None:
                raise TypeError("dtype= is for new outputs: the arrays given keep their own")
            dtype = _dtype(dtype)
        arrays, values = self._bind(bindings)
        sources = {}
        if feedback is not None:
            fed = _core.pair_feedback(list(self.outputs), list(self._inputs),
                                      list(feedback.items()))
            sources = {name: arrays[i] for name, i in zip(self.outputs, fed) if i is not None}
        dests = self._destinations(out, outs, shape, arrays, sources, dtype)
        return arrays, values, dests, sources

    def _result(self, dests):
        return dests[0] if len(dests) == 1 else tuple(dests)

    def __call__(self, *, out=None, outs=None, shape=None, dtype=None, first_pass=1,
                 origin=(0, 0), whole=None, **bindings):
        """Runs one pass and returns its output (a tuple for several).

        Example: ``k(x=a, y=b, scale=2.0, offset=(1, 2))``. `first_pass`,
        `origin` and `whole` place the call in a larger computation (see
        :class:`Kernel`): by default it is pass 1 over the whole array.
        """
        place = _place(first_pass, origin, whole)
        arrays, values, dests, _ = self._prepare(out, outs, shape, dtype, bindings)
        self._core.run([d._core for d in dests], [a._core for a in arrays], values, place)
        return self._result(dests)

    def time(self, *, out=None, outs=None, shape=None, dtype=None, **bindings):
        """Runs the pass as a timed series (one untimed pass first, then passes
        for at least 10 ms) and returns the seconds per pass; the output holds
        the pass's result."""
        arrays, values, dests, _ = self._prepare(out, outs, shape, dtype, bindings)
        return self._core.time([d._core for d in dests], [a._core for a in arrays], values)

    def iterate(self, passes, feedback, *, every=1, callback=None, out=None, outs=None,
                shape=None, dtype=None, first_pass=1, origin=(0, 0), whole=None, reduce=None,
                stop_below=None, **bindings):
        """Runs `passes` passes without leaving the GPU, each reading the one
        before, and returns the output(s) of the last.

        `feedback` maps output names to input names, e.g. ``{"result": "x"}``:
        between passes the output's storage and that input array's are
        exchanged, so the next pass reads the last result as ``x``. The two
        must have the same shape and edge mode (a new output takes them from
        its input). Afterwards the output holds the last result and the
        feedback input array the one before it: its own data is overwritten
        (pass ``x.copy()`` to keep it). A texel a pass discards keeps the
        state before that pass. ``passNumber`` counts the passes from
        `first_pass` (1 unless given; `origin` and `whole` as for a call, see
        :class:`Kernel`). ``callback(count, outputs)`` runs after every
        `every`-th pass, `count` being the passes this call has run (1
        first) and `outputs` what the call returns; it may read the arrays,
        run other kernels and raise (which ends the iteration), but not run
        this kernel or close the context. A callback that returns ``False``
        (exactly; ``None`` or anything else goes on) ends the run after that
        pass.

        ``stop_below=X`` with ``reduce="sum"``, ``"min"`` or ``"max"`` ends
        the run as gpgpu-run's ``--reduce-every K OP --stop-below X`` does:
        after every `every`-th pass the first output is reduced (as
        :meth:`Context.sum`, :meth:`~Context.min` or :meth:`~Context.max`
        would) and the run ends after the first pass whose channel 0 is
        below X. A run ended early returns normally, the
        outputs holding the last pass it ran; :attr:`passes_run` says how
        many that was.

        Ctrl-C (or any signal whose Python handler raises) ends the run
        within about 100 ms, with or without a callback: the pass under way
        finishes, the outputs hold the last finished pass, the exception is
        raised and the context carries on.
        """
        if isinstance(passes, bool) or not isinstance(passes, _numbers.Integral):
            raise TypeError("passes must be an int")
        passes = _int(passes, "passes")
        if isinstance(every, bool) or not isinstance(every, _numbers.Integral) or every < 1:
            raise ValueError("every must be an int of at least 1, not %r" % (every,))
        every = _int(every, "every")
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable")
        reduce, stop_below = _reduce_stop(reduce, stop_below)
        place = _place(first_pass, origin, whole)
        _core.check_passes(passes, place[0])
        if not isinstance(feedback, dict):
            raise ValueError("feedback maps output names to input names, e.g. {%r: %r}"
                             % (self.outputs[0], (self._inputs or ("x",))[0]))
        arrays, values, dests, sources = self._prepare(out, outs, shape, dtype, bindings,
                                                       feedback)
        back = [sources[name]._core if name in sources else None for name in self.outputs]
        result = self._result(dests)
        after = None
        if callback is not None:
            def after(number):
                return callback(number, result)
        self._passes_run = self._core.iterate([d._core for d in dests], back, passes,
                                              [a._core for a in arrays], values, after, every,
                                              place, reduce, stop_below)
        return result

    @property
    def passes_run(self):
        """The passes the last :meth:`iterate` of this kernel ran: `passes`,
        or fewer where its callback or `stop_below` ended it (None before
        any)."""
        return getattr(self, "_passes_run", None)

    def __repr__(self):
        return "<gpgpu.Kernel inputs=%r outputs=%r params=%r>" % (
            self._inputs, self.outputs, self._params)


def _picture_end(value, what):
    """vmin or vmax of a picture as the binding takes it: a float or None."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, _numbers.Real):
        raise TypeError("%s must be a number or None, not %r" % (what, value))
    return float(value)


def _colour_map(cmap):
    """A picture's cmap as the binding takes it: a name, "" for none."""
    if cmap is None:
        return ""
    if not isinstance(cmap, str):
        raise TypeError("cmap must be a colour map's name or None, not %r" % (cmap,))
    return cmap


def _reduce_stop(reduce, stop_below):
    """iterate's reduce= and stop_below= as the binding takes them: the op
    ("" for none) and the bound (None for none)."""
    if stop_below is None:
        if reduce is not None:
            raise ValueError("reduce= is given without stop_below=")
        return "", None
    if reduce is None:
        raise ValueError('stop_below= is given without reduce= ("sum", "min" or "max")')
    if isinstance(stop_below, bool) or not isinstance(stop_below, _numbers.Real):
        raise TypeError("stop_below must be a number, not %r" % (stop_below,))
    return _text(reduce, "reduce"), float(stop_below)


class Reduction(_Program):
    """A map body reduced to one float a channel (by :meth:`Context.reduction`):
    the body's ``gl_FragColor`` over the first input's grid (or ``shape=``),
    summed, or its minimum or maximum, channel by channel, with nothing read
    back but the result. The channels are the shape's: one for ``(H, W)``,
    C for ``(H, W, C)``, four for ``(N,)``. Built once; called like a kernel with every input
    and parameter by keyword."""

    def __init__(self, context, body, inputs, params, op, prelude, resample):
        _core.check_reduction(_text(op, "op"))
        self._op = op
        super().__init__(context, body, inputs, None, params, prelude, resample)

    @property
    def op(self):
        """"sum", "min" or "max"."""
        return self._op

    def __call__(self, *, shape=None, **bindings):
        """A float32 NumPy array, the reduction of each channel. For a
        one-dimensional first input, only its own values count (not the
        padding of its grid): channel c is over the values at c, c + 4, ..."""
        arrays, values = self._bind(bindings)
        shape = self._shape_of(arrays, shape)
        return self._core.reduce(list(shape), self._op, [a._core for a in arrays], values)

    def __repr__(self):
        return "<gpgpu.Reduction %s inputs=%r params=%r>" % (self._op, self._inputs, self._params)


class Context(_PassCount):
    """The GPU: every array and kernel is made in a context.

    ``Context()`` is headless (EGL: no window, no X server, no DISPLAY).
    `device` picks the EGL device, as GPGPU_EGL_DEVICE does: an index into
    :func:`devices`, or "surfaceless" for Mesa's surfaceless platform; None
    takes the first that works. ``window=True`` opens the GLUT window
    instead, which :meth:`show` needs (and which needs an X display).

    `api` is the GL a headless context speaks: "compat" (desktop OpenGL's
    compatibility profile), "core" (its core profile, 3.3 or later) or
    "gles" (OpenGL ES 3); None takes the one the GPGPU_GL_API environment
    variable names, else "compat". Kernels are written the same way on all
    three (GLSL 1.10's ``gl_FragColor``, ``texture2D``), and the toolkit
    maps them. A machine that cannot give the API raises
    :class:`MissingFeatureError` naming it; a window's GL is always the
    compatibility profile, so ``window=True`` takes no other `api`.

    A process has one GL context at a time: contexts made while one lives
    share it (a `device` or `api` other than the one it was made with is
    refused, and so is None when GPGPU_GL_API names another), and
    a window cannot open while a headless context lives. The GL context ends
    with the last context, array and kernel on it, so contexts can be made
    and dropped in turn. Arrays and kernels keep their context alive;
    :meth:`close` (or leaving a ``with`` block) frees its arrays' GL storage
    at once, after which using them raises :class:`MisuseError`.

    `threads` is how many threads llvmpipe draws with (``LP_NUM_THREADS``;
    0: none, the calling thread draws), fixed when the process's GL context
    is made and kept for later ones. ``"auto"``, and None while
    ``LP_NUM_THREADS`` is unset, adapt: the first array made in the GL
    context settles the count by ``gpgpu.threads_for`` of its shape (the
    context is made again then, which costs a few milliseconds once), so a
    program whose first array is small and whose later work is large should
    ask for a count. None with ``LP_NUM_THREADS`` set keeps it; ``"auto"``
    clears it. The results are equal to the bit whatever the count. A
    window's context keeps llvmpipe's own choice. llvmpipe draws with at most 32
    threads: more (asked here or in ``LP_NUM_THREADS``) are 32, which
    :attr:`threads` then says. Each thread adds to every
    pass's fixed cost, which dominates small arrays:
    ``gpgpu.threads_for(shape)`` is the count a pass over `shape` was
    measured fastest with (a thread for each 10 000 texels, at most one a
    core, none below 15 000 texels), the choice gpgpu-run makes. Asking for
    another count while the GL context lives raises :class:`MisuseError`.

    The context belongs to the thread that made it: GL work asked from any
    other thread raises :class:`MisuseError`, as does ``Context()`` there
    while that thread runs. Once the thread has ended, the next thread that
    uses the context (or drops the last of it) takes it over.

    In a child made by fork every use of an inherited context raises
    :class:`MisuseError`, and so does ``Context()``: start child processes
    with the spawn or forkserver method instead (see the package's notes).
    Dask's in-process schedulers compute :mod:`gpgpu.dask` on a GL thread of
    their own, which needs this process's one GL context: a context made here
    meanwhile is refused until :func:`gpgpu.dask.close`.
    """

    def __init__(self, device=None, window=False, api=None, threads=None):
        adaptive = isinstance(threads, str) and threads == "auto"
        if adaptive:
            threads = None
        if threads is not None:
            if isinstance(threads, bool) or not isinstance(threads, _numbers.Integral):
                raise TypeError("threads must be an int or \"auto\", not %r" % (threads,))
            threads = _int(threads, "threads")
        if api is not None:
            _core.check_gl_api(_text(api, "api"))
        if device is not None:
            if window:
                raise ValueError("device chooses an EGL device for a headless context; "
                                 "a window's GL comes from its display")
            if isinstance(device, _numbers.Integral) and not isinstance(device, bool):
                if device < 0:
                    raise ValueError("device must be a non-negative index, not %d" % device)
                device = str(int(device))
            elif device != "surfaceless":
                raise ValueError("device must be an EGL device index or \"surfaceless\", not %r"
                                 % (device,))
        try:
            if adaptive:
                _core.request_adaptive_threads()
            self._core = _core.Context(bool(window), device or "", api or "", threads)
        except MisuseError:
            dask = _sys.modules.get("gpgpu.dask")
            if dask is None or not dask._holds_gl() or not _core.gl_elsewhere():
                raise
            raise MisuseError(
                "this process's GL context is gpgpu.dask's, current on its GL thread, and a "
                "process has one GL context, current on one thread: call gpgpu.dask.close() "
                "before making a gpgpu.Context, or compute with a distributed Client whose "
                "workers are processes") from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Frees the GL storage of every array of the context now; later use of
        them or of its kernels raises :class:`MisuseError`. Closing again does
        nothing."""
        self._core.close()

    @property
    def pool_cap(self):
        """The most bytes of GPU storage the context keeps for new arrays.

        A dropped array gives its texture and framebuffer to a pool of its
        GL context, and the next array of the same size and dtype takes them
        (made empty, it still holds zeros): making storage is most of what a
        new array costs. Storage past the cap is freed. Settable (an int of
        bytes; 0 keeps nothing and frees what is kept); 256 MiB by default.
        :meth:`gl_objects` counts what the pool holds."""
        return self._core.pool_cap

    @pool_cap.setter
    def pool_cap(self, nbytes):
        if isinstance(nbytes, bool) or not isinstance(nbytes, _numbers.Integral) or nbytes < 0:
            raise ValueError("pool_cap is a number of bytes, an int of at least 0, not %r"
                             % (nbytes,))
        self._core.pool_cap = int(min(nbytes, 2 ** 63))

    @property
    def threads(self):
        """The llvmpipe threads the GL context was made with (at most 32,
        llvmpipe's most, whatever was asked), or None for llvmpipe's own
        choice and for an adaptive count no array has settled yet (see the
        class's notes)."""
        threads = self._core.threads
        return None if threads < 0 else threads

    def finish(self):
        """Waits until the GPU has done all the work queued so far. A kernel
        call returns once its pass is queued; time a pass with a clock read
        after ``finish()`` (or use :meth:`Kernel.time`)."""
        self._core.finish()

    @property
    def closed(self):
        """Whether :meth:`close` has run."""
        return self._core.closed

    @property
    def window(self):
        """Whether the GL context is the window's (so :meth:`show` works)."""
        return self._core.window

    @property
    def api(self):
        """The GL API the context speaks: "compat", "core" or "gles" (a
        window's is "compat"); still known after :meth:`close`."""
        return self._core.api

    @property
    def info(self):
        """What to look at first on a new machine: a new dict of the context's
        GL strings and the limits the toolkit works within. "api" (as
        :attr:`api`), "version", "renderer" and "glsl_version" (GL's
        GL_VERSION, GL_RENDERER and GL_SHADING_LANGUAGE_VERSION),
        "max_texture_size" (as :attr:`max_texture_size`), "texture_units"
        (the most inputs a kernel can read), "draw_buffers" (as
        :attr:`max_draw_buffers`), "loop_cap" (as :attr:`loop_cap`, measured
        the first time), "render_formats" (a tuple of the array formats GL
        renders into: "float32", "float16") and "zero_edges" (whether the
        "zero" edge mode works: GL_CLAMP_TO_BORDER)."""
        return self._core.info

    @property
    def generation(self):
        """The number of the process's GL context this context is on: 1 for the
        first, and one more for each made after an earlier one ended."""
        return self._core.generation

    @property
    def programs_built(self):
        """How many kernels and reductions this context has built (each builds
        its program once, when made)."""
        return self._core.programs_built

    @property
    def loop_cap(self):
        """The most times a loop of a kernel body runs on this GL, measured once
        per GL context (the first time it is asked for, with one small pass).
        Some drivers end every loop after a fixed count with no error, so a
        longer loop silently gives a wrong number: llvmpipe stops each loop
        after 65535 runs. The probe's loop runs 2**20 times, so 2**20 means
        no cap showed up to there. When a kernel is made, loops that never end
        in plain sight (``for (;;)``, ``while (1 > 0)``, a step of ``i += 0``)
        are refused, and so are loops of literal bounds that take more steps
        than the cap; a loop bounded at run time is cut at it in silence."""
        return self._core.loop_cap

    @property
    def renderer(self):
        """GL's renderer string, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"."""
        return self._core.renderer

    @property
    def max_texture_size(self):
        """The longest side GL takes for an array's texel grid."""
        return self._core.max_texture_size

    @property
    def max_draw_buffers(self):
        """The most outputs one kernel can write (GL_MAX_DRAW_BUFFERS)."""
        return self._core.max_draw_buffers

    def array(self, data, edge="clamp"):
        """A new GPU array holding `data`, of its shape and dtype.

        `data` is ``(N,)``, ``(H, W)`` or ``(H, W, C)`` with C from 1 to 4
        (a grey picture, an RGB photo, an RGBA field). float32, float16 and
        uint8 are kept as they are (in this machine's byte order: ``>f4``
        is swapped to float32); float64 is converted to float32 (the GPU
        computes in 32 bits at most), NaN and infinities kept, and a finite
        value beyond float32's range raises :class:`MisuseError`, as for a
        parameter, where a cast would silently make it infinite. Other
        dtypes raise TypeError, other shapes :class:`MisuseError`. A non-contiguous array is copied first
        (``numpy.ascontiguousarray``). `edge` is one of :data:`EDGES`.

        A kernel reads every array through ``texture2D`` as a ``vec4``: the
        channels an array lacks as (0, 0, 1) for green, blue and alpha, and
        uint8 values k as k / 255.
        """
        data = _values(data, "data")
        return Array(self, self._core.array(data, _text(edge, "edge")))

    def empty(self, shape, edge="clamp", dtype="float32"):
        """A new GPU array of `shape` (``(N,)`` or an int N, ``(H, W)``,
        ``(H, W, C)``) and `dtype` (see :data:`DTYPES`). It holds zeros: GL
        storage here always starts cleared, so this is the same as
        :meth:`zeros` (the name is NumPy's, for code that means to overwrite
        the array)."""
        return Array(self, self._core.empty(list(_shape(shape)), _text(edge, "edge"),
                                            _dtype(dtype)))

    def zeros(self, shape, edge="clamp", dtype="float32"):
        """A new GPU array of `shape` and `dtype` holding zeros."""
        return self.empty(shape, edge, dtype)

    def kernel(self, body, inputs=(), outputs=None, params=None, prelude="", resample=(),
               glsl=""):
        """Builds a :class:`Kernel` from a GLSL body, once.

        `inputs` names the arrays it reads (each a ``sampler2D NAME`` and
        ``vec2 NAMEScale``); `outputs` None for one output the body writes as
        ``gl_FragColor``, or names whose ``out_NAME`` it writes, one array
        each; `params` maps names to GLSL types (:data:`PARAMETER_TYPES`),
        declared as uniforms and set by each call; `prelude` is GLSL placed
        before ``main`` (functions, constants); `resample` names the inputs
        that may be on another texel grid than the output's, sampled over it
        at the nearest texel. A name the kernel cannot take, a body that
        never writes its output and the like raise :class:`MisuseError`
        before anything is built; a body or prelude that does not compile
        raises :class:`BuildError`, whose ``line`` counts your own lines
        from 1. `glsl` chooses the GLSL the body is written in on the
        compatibility profile, whose own is GLSL 1.10: "1.30" (integers and
        bit operations, ``round``, ``switch``, ``textureSize``) or a later
        version the context offers, or "newest"; refused on the other APIs.
        """
        return Kernel(self, body, inputs, outputs, params, prelude, resample, glsl=glsl)

    def reduction(self, map_body, inputs=(), params=None, op="sum", prelude="", resample=()):
        """Builds a :class:`Reduction`: `map_body` (which writes
        ``gl_FragColor`` from its inputs and parameters, as a kernel body does)
        reduced by `op`, one of :data:`REDUCTIONS`; `resample` as for
        :meth:`kernel`."""
        return Reduction(self, map_body, inputs, params, op, prelude, resample)

    def _reduce(self, array, op):
        return self._core.reduce(_array(array, "array")._core, op)

    def sum(self, array):
        """The sum of each of the array's channels, as a float32 NumPy array
        of one value a channel (four for a one-dimensional array, whose
        channel c sums the values at c, c + 4, ...): a tree of float32
        partial sums on the GPU (about log2(texels) roundings each). A uint8
        array's sum is of its values 0 to 255, NumPy's exact integer while it
        stays below 2**24; NaN anywhere makes the channel NaN."""
        return self._reduce(array, "sum")

    def min(self, array):
        """The minimum of each of the array's channels (see :meth:`sum`): exact
        for normal floats. GL may flush denormals (magnitudes below 2**-126,
        about 1.2e-38) to zero in a pass, and llvmpipe does: an array of
        1e-40 gives 0, as do :meth:`max` and :meth:`sum`."""
        return self._reduce(array, "min")

    def max(self, array):
        """The maximum of each of the array's channels (see :meth:`sum`): exact
        for normal floats; a denormal may come back as 0 (see :meth:`min`)."""
        return self._reduce(array, "max")

    def show(self, array, title=None, vmin=None, vmax=None, cmap=None):
        """Shows `array` in the window (a context made with ``window=True``)
        until a key is pressed there, as :meth:`Array.to_png` pictures it
        with the same `vmin`, `vmax` and `cmap`: row 0 at the top, one
        channel grey, the same scaling. The window composites no alpha: grey
        and alpha shows its grey, RGBA its RGB. A one-dimensional array has
        no picture and shows its texel grid as it is. The toolkit prints one
        line naming what it shows."""
        self._core.show(_array(array, "array")._core,
                        None if title is None else _text(title, "the title"),
                        _picture_end(vmin, "vmin"), _picture_end(vmax, "vmax"),
                        _colour_map(cmap))

    def gl_objects(self, limit=_NAME_PROBE):
        """Diagnostics: how many GL textures, framebuffers and programs exist
        on the GL context, among the names 1 to `limit` (a dict). GL reuses
        freed names, so objects that are never freed show as counts that grow.
        "pooled" and "pooled_bytes" count the storage kept for new arrays
        (see :attr:`pool_cap`), which the textures and framebuffers include."""
        if isinstance(limit, bool) or not isinstance(limit, _numbers.Integral):
            raise TypeError("limit must be an int, not %r" % (limit,))
        if not 0 <= limit < 2 ** 32:
            raise ValueError("limit is %d; GL names are 1 to 2**32 - 1, so give 0 to 2**32 - 1"
                             % limit)
        return dict(self._core.gl_objects(int(limit)))

    def __repr__(self):
        if not hasattr(self, "_core"):  # its constructor raised
            return "<gpgpu.Context, never made>"
        state = "closed" if self.closed else ("window" if self.window else "headless")
        return "<gpgpu.Context %s, GL context %d>" % (state, self.generation)

    # Random numbers: Philox4x32-10 on the GPU (docs/random.md).

    def random(self, shape, *, seed, dtype="float32", stream=0, origin=(0, 0), whole=None):
        """A new GPU array of `shape` holding uniform random numbers in
        [0, 1), as NumPy's ``Generator.random``: Philox4x32-10 keyed by
        `seed` (an int, 0 to 2**64 - 1), one counter a texel (its index in
        the texel grid, with `stream`, an int 0 to 2**32 - 1, as the second
        counter word), so a seed gives the same numbers on every GL API and
        in every chunk. float32 values are multiples of 2**-24, float16 ones
        of 2**-11; uint8 is refused. `origin` and `whole` place the array
        as a block of a larger one (as for a kernel call), whose texels then
        give the counters."""
        return self._random(shape, seed, dtype, stream, origin, whole, "uniform")

    def standard_normal(self, shape, *, seed, dtype="float32", stream=0, origin=(0, 0),
                        whole=None):
        """A new GPU array of `shape` holding standard normal random numbers
        (mean 0, variance 1), as NumPy's ``Generator.standard_normal``:
        Box-Muller on pairs of the same generator's words (see
        :meth:`random`; docs/random.md)."""
        return self._random(shape, seed, dtype, stream, origin, whole, "normal")

    def _random(self, shape, seed, dtype, stream, origin, whole, distribution):
        seed = _word(seed, "seed", 64)
        stream = _word(stream, "stream", 32)
        place = _place(1, origin, whole)
        dtype = _dtype(dtype)
        _core.check_random(distribution, dtype)
        out = self.empty(shape, dtype=dtype)
        _core.random_fill(out._core, seed, distribution, stream, place)
        return out


def _word(value, what, bits):
    """`value` as an unsigned int of `bits` bits, as the generator takes it."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral):
        raise TypeError("%s must be an int, not %r" % (what, value))
    if not 0 <= value < 2 ** bits:
        raise ValueError("%s is %d; it must be 0 to 2**%d - 1" % (what, value, bits))
    return int(value)


# Scatters: histograms and scatter-adds (docs/scatter.md).

def histogram(a, bins=10, range=None):
    """numpy.histogram of each channel of the GPU array `a`, counted on the
    GPU: ``(hist, bin_edges)``, int64 counts and NumPy's edges (of `a`'s
    float dtype, float64 for uint8). `bins` is an int; `range` a pair
    (lo, hi), each channel's own minimum and maximum when None. An (N,) or
    (H, W) array (or (H, W, 1)) gives one histogram, ``hist`` of shape
    ``(bins,)``; an (H, W, C) array one a channel, ``(C, bins)`` and edges
    ``(C, bins + 1)``. Values outside the range and NaN are not counted;
    the last bin holds its upper edge. Counts are exact (past 4096 bins,
    up to 2**24 a bin)."""
    a = _array(a, "a")
    if isinstance(bins, bool) or not isinstance(bins, _numbers.Integral):
        raise TypeError("bins must be an int, not %r" % (bins,))
    if bins < 1:
        raise ValueError("bins must be at least 1, not %d" % bins)
    if range is not None:
        lo, hi = range
        range = (float(lo), float(hi))
    counts, edges = _core.histogram(a._core, int(bins), range)
    counts = counts.astype(_np.int64)
    if a.dtype != _np.uint8:
        edges = edges.astype(a.dtype)
    if counts.shape[0] == 1:
        return counts[0], edges[0]
    return counts, edges


def scatter_add(out, index, values):
    """``numpy.add.at(out.reshape(H * W, C), index, values)`` on the GPU, in
    place: `out` a float32 GPU array (H, W) or (H, W, C); `index` a float32
    GPU array of one channel whose every texel names a texel of `out` (row *
    W + column); `values` a float GPU array of the index's grid and `out`'s
    channels. An index that is not a whole number in [0, H * W) adds
    nothing. Sums are float32, added in an order GL chooses: exact while
    they are integers below 2**24."""
    _core.scatter_add(_array(out, "out")._core, _array(index, "index")._core,
                      _array(values, "values")._core)


__all__ += ["histogram", "scatter_add"]

# scipy.ndimage's filters on the GPU, as gpgpu.ndimage once gpgpu is imported.
from . import ndimage  # noqa: E402

# Arrays whose value is an expression not yet computed (see _NumPyOperators).
_CORE_SLOT = Array.__dict__["_core"]


class _Pending(Array):
    """An array whose value is an expression not yet computed: it computes
    (once, in one pass, or split where it names more arrays than a pass
    samples) when its data is needed -- :meth:`numpy`, ``np.asarray``,
    a kernel's input, a reduction, ``repr`` -- or on :meth:`eval`. Until then
    it reads its arrays as they are when it computes."""

    __slots__ = ("_expr", "_under")

    def __init__(self, context, expr, under):
        self._context = context
        self._expr = expr
        self._under = under

    @property
    def _core(self):
        if self._expr is not None:
            self.eval()
        return _CORE_SLOT.__get__(self)

    def eval(self):
        expr = self._expr
        if expr is not None:
            core = expr.compute(self._context._core, None, None, "clamp")
            expr.settle(core)
            _CORE_SLOT.__set__(self, core)
            self._expr, self._under = None, ()
        return self

    def _expression(self):
        return self._expr if self._expr is not None else _core.expr_array(self._core)

    @property
    def shape(self):
        return tuple(self._expr.shape) if self._expr is not None else Array.shape.fget(self)

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def size(self):
        return int(_np.prod(self.shape))

    @property
    def dtype(self):
        return _np.dtype(self._expr.dtype) if self._expr is not None else Array.dtype.fget(self)

    def __len__(self):
        return self.shape[0]


__all__.append("stack")
