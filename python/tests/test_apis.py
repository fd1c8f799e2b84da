"""The GL APIs from Python: a context speaks the one asked for and says what
its GL gives, and one kernel body computes the same on every API."""

import gc
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np

import gpgpu

APIS = ("compat", "core", "gles")
# Each API's GL_VERSION and GL_SHADING_LANGUAGE_VERSION as Mesa gives them.
VERSIONS = {
    "compat": (r"\d+\.\d+ \(Compatibility Profile\)", r"\d+\.\d+$"),
    "core": (r"\d+\.\d+ \(Core Profile\)", r"\d+\.\d+$"),
    "gles": (r"OpenGL ES 3\.\d+ ", r"OpenGL ES GLSL ES 3\.\d+$"),
}
# Context.info's fields and their types.
FIELDS = {"api": str, "version": str, "renderer": str, "glsl_version": str,
          "max_texture_size": int, "texture_units": int, "draw_buffers": int, "loop_cap": int,
          "render_formats": tuple, "zero_edges": bool}


def test_a_context_speaks_the_api_asked_for_and_says_what_its_gl_gives():
    # None last: GPGPU_GL_API's choice, which this run sets or leaves unset.
    for asked in APIS + (None,):
        api = asked or os.environ.get("GPGPU_GL_API") or "compat"
        ctx = gpgpu.Context(api=asked)
        info = ctx.info
        assert {name: type(value) for name, value in info.items()} == FIELDS, info
        assert ctx.api == info["api"] == api
        version, glsl = VERSIONS[api]
        assert re.match(version, info["version"]) and re.match(glsl, info["glsl_version"]), info
        assert (info["renderer"], info["max_texture_size"], info["draw_buffers"],
                info["loop_cap"]) == (ctx.renderer, ctx.max_texture_size, ctx.max_draw_buffers,
                                      ctx.loop_cap)
        assert info["texture_units"] > 0
        assert set(info["render_formats"]) <= {"float32", "float16"}
        info["api"] = "changed"
        assert ctx.info["api"] == api  # a new dict each time
        ctx.close()
        assert ctx.api == api  # still known once closed
        del ctx
        gc.collect()  # the GL context ends: the next API can be had


# Run in a process of its own for each API (a process has one GL context at
# a time); prints what it computed and the shader GL compiled.
CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    import gpgpu
    ctx = gpgpu.Context()
    k = ctx.kernel(sys.argv[2], inputs=("x",))
    np.save(sys.argv[3], k(x=ctx.array(np.load(sys.argv[1]))).numpy())
    print(json.dumps({"api": ctx.api, "source": k.source}))
""")

# gl_FragColor and texture2D in comments (kept as written), in identifiers
# that only hold them (my_gl_FragColor, a macro's name) and in #define lines
# (mapped where the macros are used).
BODY = """ // gl_FragColor = vec4(0.0); would write zeros: a comment, never run or mapped
 /* nor this: gl_FragData[0] = texture2D(x, location);
    across two lines */
#define AT(dx) texture2D(x, location + vec2(float(dx), 0.0) * xScale)
#define RESULT gl_FragColor
#define gl_FragColor_of(v) (0.5 * (v))
 vec4 my_gl_FragColor = AT(-1) + 2.0 * AT(0);
 RESULT = my_gl_FragColor - gl_FragColor_of(AT(1));
"""


def test_one_body_computes_the_same_on_every_api(tmp_path):
    x = np.random.default_rng(30).uniform(-8, 8, (6, 11, 4)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    # Each operation is one float32 rounding (the products by 2 and 0.5 are
    # exact), so NumPy's order of them gives the same bits. The edges clamp.
    padded = np.pad(x, ((0, 0), (1, 1), (0, 0)), mode="edge")
    want = (padded[:, :-2] + np.float32(2) * x) - np.float32(0.5) * padded[:, 2:]
    results, sources = {}, {}
    for api in APIS:
        out = tmp_path / ("%s.npy" % api)
        child = subprocess.run([sys.executable, "-B", "-c", CHILD, str(tmp_path / "x.npy"), BODY,
                                str(out)], env=dict(os.environ, GPGPU_GL_API=api),
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        said = json.loads(child.stdout)
        assert said["api"] == api
        sources[api] = said["source"]
        results[api] = np.load(out)
        np.testing.assert_array_equal(results[api], want, api)
    assert results["core"].tobytes() == results["gles"].tobytes() == results["compat"].tobytes()
    for api, source in sources.items():
        assert "gl_FragColor = vec4(0.0); would write zeros" in source, api
        assert "gl_FragData[0] = texture2D(x, location);\n    across" in source, api
        assert "vec4 my_gl_FragColor = AT(-1)" in source and "gl_FragColor_of(AT(1))" in source
        mapped = api != "compat"
        assert ("#define RESULT gpgpuFragData[0]" in source) == mapped, api
        assert ("#define AT(dx) texture(x," in source) == mapped, api
