"""The errors gpgpu raises for what goes wrong on the GPU side.

Every failure of the C++ toolkit arrives as one of the subclasses of
:class:`Error`, chosen by what went wrong. Mistakes about the arguments
themselves (a dtype, a shape, an unknown keyword) are the usual
``TypeError`` and ``ValueError`` instead. After any of these the context
carries on: nothing is left half built or half made.
"""

__all__ = ["Error", "BuildError", "ResourceError", "MissingFeatureError", "MisuseError"]


class Error(Exception):
    """Base of the errors the GPU toolkit raises; ``str(error)`` is one line."""


class BuildError(Error):
    """A kernel's shader did not compile or link.

    Attributes:
        log: GL's info log.
        source: the complete generated shader text ("link" for a link failure).
        section: where the first error is in your own text: "kernel body",
            "prelude", or "" when unknown.
        line: that error's line in the section, counted from 1 as you wrote
            it; 0 when unknown.
    """

    log = ""
    source = ""
    section = ""
    line = 0


class ResourceError(Error):
    """GL could not make an object: out of memory, or a size it refuses
    (a side above the context's ``max_texture_size``)."""


class MissingFeatureError(Error):
    """The GL or EGL in use lacks something needed (no headless OpenGL, no
    float textures, no X display for a window)."""


class MisuseError(Error):
    """A call that cannot give the right result: a kernel that reads the array
    it writes, arrays of different sizes in one pass, a closed context, a call
    from another thread than the context's, and the like."""


# Shown, and found again by pickle, under the package users import.
for _error in (Error, BuildError, ResourceError, MissingFeatureError, MisuseError):
    _error.__module__ = "gpgpu"
del _error
