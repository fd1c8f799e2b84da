"""Image filters on the GPU with scipy.ndimage's names, argument order and
defaults, over :class:`gpgpu.Array` inputs of shape ``(H, W)`` or
``(H, W, C)`` and every dtype.

Each filters the two grid axes; the channels of an ``(H, W, C)`` array are
filtered each on its own, which is SciPy's result with size 1 (sigma 0, a
weight axis of length 1) on the channel axis. A scalar size or sigma is
therefore one for each grid axis, not for the channels too. ``output`` is
an existing :class:`gpgpu.Array` of the input's shape (the result is
written there and returned), a dtype (a new array of it), or None (a new
array of the input's dtype). The library checks every argument; see
docs/ndimage.md for the modes, the limits and how exact each is.
"""

import numbers as _numbers

import numpy as _np

from . import _core

__all__ = [
    "MODES", "correlate", "convolve", "correlate1d", "convolve1d", "uniform_filter",
    "gaussian_filter", "sobel", "prewitt", "laplace", "gaussian_laplace", "median_filter",
    "minimum_filter", "maximum_filter", "grey_dilation", "grey_erosion", "zoom", "shift",
    "map_coordinates", "INTERPOLATION_MODES",
]

#: The modes' names (SciPy's), the grid- aliases after.
MODES = _core.NDIMAGE_MODES
#: The modes of zoom, shift and map_coordinates, which tell apart
#: "constant" from "grid-constant" and "wrap" from "grid-wrap" as SciPy does.
INTERPOLATION_MODES = _core.NDIMAGE_INTERPOLATION_MODES


def _input(input):
    from . import Array
    if not isinstance(input, Array):
        raise TypeError("gpgpu.ndimage filters a gpgpu.Array, not %s; make one with "
                        "Context.array(data)" % type(input).__name__)
    return input


def _output(input, output, shape=None):
    from . import Array
    if isinstance(output, Array):
        return output
    dtype = input.dtype if output is None else _np.dtype(output)
    return input.context.empty(input.shape if shape is None else shape, dtype=dtype.name)


def _mode(mode):
    if not isinstance(mode, str):
        raise TypeError("gpgpu.ndimage takes one mode for both axes, as a str, not %r" % (mode,))
    return mode


def _ints(value, what):
    """An int or a sequence of ints, as a list; the library checks the count."""
    values = [value] if _np.ndim(value) == 0 else list(_np.asarray(value).ravel())
    for v in values:
        if isinstance(v, (bool, _np.bool_)) or not isinstance(v, _numbers.Integral):
            raise TypeError("%s must be an int or a sequence of ints, not %r" % (what, value))
    return [int(v) for v in values]


def _floats(value, what):
    values = [value] if _np.ndim(value) == 0 else list(_np.asarray(value).ravel())
    for v in values:
        if isinstance(v, (bool, _np.bool_)) or not isinstance(v, _numbers.Real):
            raise TypeError("%s must be a number or a sequence of numbers, not %r" % (what, value))
    return [float(v) for v in values]


def _block(value):
    return None if value is None else _np.ascontiguousarray(value, dtype=_np.float64)


def _run(name, split, input, output, *args):
    input = _input(input)
    out = _output(input, output)
    getattr(_core, "nd_" + name)(input._core, *args[:split], out._core, *args[split:])
    return out


def correlate(input, weights, output=None, mode="reflect", cval=0.0, origin=0):
    """A multidimensional correlation (scipy.ndimage.correlate) with weights
    of shape (rows, columns), or (rows, columns, 1) for an (H, W, C) input."""
    return _run("correlate", 1, input, output, _block(weights), _mode(mode), float(cval),
                _ints(origin, "origin"))


def convolve(input, weights, output=None, mode="reflect", cval=0.0, origin=0):
    """A multidimensional convolution (scipy.ndimage.convolve)."""
    return _run("convolve", 1, input, output, _block(weights), _mode(mode), float(cval),
                _ints(origin, "origin"))


def correlate1d(input, weights, axis=-1, output=None, mode="reflect", cval=0.0, origin=0):
    """A correlation along axis 0 or 1 (scipy.ndimage.correlate1d). The
    default axis -1 is the channel axis of an (H, W, C) input, refused
    there: give axis 0 or 1."""
    return _run("correlate1d", 2, input, output, _block(weights), int(axis), _mode(mode),
                float(cval), int(origin))


def convolve1d(input, weights, axis=-1, output=None, mode="reflect", cval=0.0, origin=0):
    """A convolution along axis 0 or 1 (scipy.ndimage.convolve1d)."""
    return _run("convolve1d", 2, input, output, _block(weights), int(axis), _mode(mode),
                float(cval), int(origin))


def uniform_filter(input, size=3, output=None, mode="reflect", cval=0.0, origin=0):
    """The mean over a box of `size` (scipy.ndimage.uniform_filter), as two passes."""
    return _run("uniform_filter", 1, input, output, _ints(size, "size"), _mode(mode),
                float(cval), _ints(origin, "origin"))


def gaussian_filter(input, sigma, order=0, output=None, mode="reflect", cval=0.0, truncate=4.0,
                    *, radius=None):
    """A Gaussian filter (scipy.ndimage.gaussian_filter), as two passes, with
    SciPy's weights; `order` derivatives along an axis as SciPy's."""
    radius = [] if radius is None else _ints(radius, "radius")
    return _run("gaussian_filter", 2, input, output, _floats(sigma, "sigma"),
                _ints(order, "order"), _mode(mode), float(cval), float(truncate), radius)


def sobel(input, axis=-1, output=None, mode="reflect", cval=0.0):
    """The Sobel derivative along `axis` (scipy.ndimage.sobel), smoothed
    along the other grid axis."""
    return _run("sobel", 1, input, output, int(axis), _mode(mode), float(cval))


def prewitt(input, axis=-1, output=None, mode="reflect", cval=0.0):
    """The Prewitt derivative along `axis` (scipy.ndimage.prewitt)."""
    return _run("prewitt", 1, input, output, int(axis), _mode(mode), float(cval))


def laplace(input, output=None, mode="reflect", cval=0.0):
    """The sum of the second differences along both grid axes (scipy.ndimage.laplace)."""
    return _run("laplace", 0, input, output, _mode(mode), float(cval))


def gaussian_laplace(input, sigma, output=None, mode="reflect", cval=0.0, *, truncate=4.0):
    """The Laplacian of a Gaussian (scipy.ndimage.gaussian_laplace)."""
    return _run("gaussian_laplace", 1, input, output, _floats(sigma, "sigma"), _mode(mode),
                float(cval), float(truncate))


def _sized(size):
    return [] if size is None else _ints(size, "size")


def median_filter(input, size=None, footprint=None, output=None, mode="reflect", cval=0.0,
                  origin=0):
    """The median over a box of `size` or a `footprint` (scipy.ndimage.median_filter)."""
    return _run("median_filter", 2, input, output, _sized(size), _block(footprint), _mode(mode),
                float(cval), _ints(origin, "origin"))


def minimum_filter(input, size=None, footprint=None, output=None, mode="reflect", cval=0.0,
                   origin=0):
    """The minimum over a box of `size` or a `footprint` (scipy.ndimage.minimum_filter)."""
    return _run("minimum_filter", 2, input, output, _sized(size), _block(footprint), _mode(mode),
                float(cval), _ints(origin, "origin"))


def maximum_filter(input, size=None, footprint=None, output=None, mode="reflect", cval=0.0,
                   origin=0):
    """The maximum over a box of `size` or a `footprint` (scipy.ndimage.maximum_filter)."""
    return _run("maximum_filter", 2, input, output, _sized(size), _block(footprint), _mode(mode),
                float(cval), _ints(origin, "origin"))


def grey_dilation(input, size=None, footprint=None, structure=None, output=None, mode="reflect",
                  cval=0.0, origin=0):
    """A flat grey dilation (scipy.ndimage.grey_dilation); a non-flat
    `structure` is refused."""
    return _run("grey_dilation", 3, input, output, _sized(size), _block(footprint),
                _block(structure), _mode(mode), float(cval), _ints(origin, "origin"))


def grey_erosion(input, size=None, footprint=None, structure=None, output=None, mode="reflect",
                 cval=0.0, origin=0):
    """A flat grey erosion (scipy.ndimage.grey_erosion); a non-flat
    `structure` is refused."""
    return _run("grey_erosion", 3, input, output, _sized(size), _block(footprint),
                _block(structure), _mode(mode), float(cval), _ints(origin, "origin"))


def zoom(input, zoom, output=None, order=3, mode="constant", cval=0.0, prefilter=True, *,
         grid_mode=False):
    """The input resampled to round(side * zoom) along each grid axis
    (scipy.ndimage.zoom), with order 0 or 1: SciPy's default order 3 is
    refused, so give ``order=0`` or ``order=1``."""
    input = _input(input)
    factors = _floats(zoom, "zoom")
    out = _output(input, output, tuple(_core.nd_zoom_shape(input._core, factors)))
    _core.nd_zoom(input._core, factors, out._core, int(order), _mode(mode), float(cval),
                  bool(prefilter), bool(grid_mode))
    return out


def shift(input, shift, output=None, order=3, mode="constant", cval=0.0, prefilter=True):
    """The input shifted by `shift` texels along each grid axis
    (scipy.ndimage.shift), with order 0 or 1."""
    return _run("shift", 1, input, output, _floats(shift, "shift"), int(order), _mode(mode),
                float(cval), bool(prefilter))


def map_coordinates(input, coordinates, output=None, order=3, mode="constant", cval=0.0,
                    prefilter=True):
    """The input at `coordinates` (scipy.ndimage.map_coordinates), with order
    0 or 1. `coordinates` is SciPy's ``(2, H', W')`` of rows and columns (a
    NumPy array, uploaded to the input's context), or a :class:`gpgpu.Array`
    of shape ``(H', W', 2)`` holding (row, column) at each texel, float32.
    The result is ``(H', W')``, or ``(H', W', C)`` for an input of C channels."""
    from . import Array
    input = _input(input)
    if not isinstance(coordinates, Array):
        at = _np.asarray(coordinates, dtype=_np.float32)
        if at.ndim != 3 or at.shape[0] != 2:
            raise _misuse("the coordinates must be (2, H', W') (rows, then columns), not %s"
                               % (at.shape,))
        coordinates = input.context.array(_np.ascontiguousarray(_np.moveaxis(at, 0, -1)))
    shape = tuple(coordinates.shape[:2]) + tuple(input.shape[2:])
    out = _output(input, output, shape)
    _core.nd_map_coordinates(input._core, coordinates._core, out._core, int(order), _mode(mode),
                             float(cval), bool(prefilter))
    return out


def _misuse(line):
    from . import MisuseError
    return MisuseError(line)
