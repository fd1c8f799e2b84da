"""The errors gpgpu raises for what goes wrong on the GPU side.

Every failure of the C++ toolkit arrives as one of the subclasses of
:class:`Error`, chosen by what went wrong. The classes are made by the
binding (``gpgpu._core``), which raises them, and shown as ``gpgpu.NAME``
(so pickle, and Dask with it, finds them there)::

    Error                    base; str(error) is one line
    +-- BuildError           a kernel's shader did not compile or link; its
    |                        log, source, section ("kernel body", "prelude"
    |                        or "") and line (counted from 1 in your own
    |                        text; 0 when unknown) say where
    +-- MissingFeatureError  the GL or EGL in use lacks something needed (no
    |                        headless OpenGL, no float textures, no X display)
    +-- ResourceError        GL could not make an object: out of memory, or a
    |                        size it refuses (above ``max_texture_size``)
    +-- MisuseError          a call that cannot give the right result: a name
                             a kernel cannot take, a parameter value its type
                             cannot hold, an unknown edge or reduction, an
                             input on another texel grid than the output's, a
                             kernel that reads the array it writes, a closed
                             context, another thread than the context's, a
                             child made by fork (use spawn or forkserver)
        +-- DtypeError       a dtype no array holds (int64, complex): also a
                             TypeError, as NumPy's dtype mistakes are

:class:`MisuseError` is also a ``ValueError``, so code that catches
``ValueError`` for a mistaken argument catches the toolkit's refusals too.
Mistakes about the Python objects themselves (a shape that is no
tuple of ints, an unknown keyword) are the usual ``TypeError`` and
``ValueError``. After any of these the context carries on: nothing is left
half built or half made.
"""

from ._core import BuildError, Error, MissingFeatureError, MisuseError, ResourceError

__all__ = ["Error", "BuildError", "ResourceError", "MissingFeatureError", "MisuseError",
           "DtypeError"]


class DtypeError(MisuseError, TypeError):
    """A dtype no GPU array holds: the library's refusal, and a TypeError."""


DtypeError.__module__ = "gpgpu"  # where pickle, and Dask with it, finds it
