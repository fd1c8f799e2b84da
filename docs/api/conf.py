"""Sphinx's settings for the Python reference of gpgpu.

scripts/docs.sh runs Sphinx here over the built package (PYTHONPATH=BUILD/python,
where the build lays it out with its compiled core) with warnings as errors:
a docstring whose markup does not parse, or whose cross-reference names
nothing documented (nitpicky), fails the run.
"""

import importlib

from sphinx.ext.napoleon import Config, GoogleDocstring

import gpgpu._version

project = "gpgpu"
author = "the gpgpu developers"
version = release = gpgpu._version.__version__

# The docstrings are reStructuredText prose; the binding's exception classes
# list their attributes Google-style ("Attributes:"), which napoleon reads
# (see google_sections).
extensions = ["sphinx.ext.autodoc"]
root_doc = "index"
# A reference to something that is not documented is a stale one.
nitpicky = True

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}

html_theme = "alabaster"
html_title = "gpgpu %s" % release
html_show_sourcelink = False


GOOGLE = Config(napoleon_use_ivar=True)


def google_sections(app, what, name, obj, options, lines):
    """Google-style sections (Attributes:, Args:) of classes, functions and
    methods as reStructuredText. Not for data, attributes and properties:
    napoleon reads their first line as "type: text", and this package's
    are prose such as "The number of ...: 1 for the first"."""
    if what in ("class", "exception", "function", "method", "module"):
        lines[:] = GoogleDocstring(lines, GOOGLE, app, what, name, obj, options).lines()


def public_bases(app, name, obj, options, bases):
    """Shows a class's bases with each private one (Kernel's _Program), which
    is not part of the reference, replaced by its own bases."""
    public = []
    for base in bases:
        if getattr(base, "__name__", "").startswith("_"):
            inherited = list(base.__bases__)
            public_bases(app, name, obj, options, inherited)
            public.extend(b for b in inherited if b not in public)
        elif base not in public:
            public.append(base)
    bases[:] = public


def reexported(app, env, node, contnode):
    """Resolves a name that a module has from another, as gpgpu.errors has
    the error classes (Error is gpgpu.Error), to where it is documented."""
    if node.get("refdomain") != "py":
        return None
    module, target = node.get("py:module"), node.get("reftarget", "")
    if not module or not target:
        return None
    try:
        obj = importlib.import_module(module)
        for part in target.split("."):
            obj = getattr(obj, part)
        home = "%s.%s" % (obj.__module__, obj.__qualname__)
    except (ImportError, AttributeError):
        return None
    if home == "%s.%s" % (module, target):
        return None
    return env.get_domain("py").resolve_xref(env, node["refdoc"], app.builder, node["reftype"],
                                             home, node, contnode)


def setup(app):
    app.connect("autodoc-process-docstring", google_sections)
    app.connect("autodoc-process-bases", public_bases)
    app.connect("missing-reference", reexported)
