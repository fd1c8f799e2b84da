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
import pytest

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


# A body of GLSL 1.30: integer and bit operations, round and textureSize,
# none of which GLSL 1.10 has; and NumPy's numbers for it.
INTEGER_BODY = """ vec4 v = texture2D(x, location);
 ivec4 i = ivec4(round(v));
 int b = ((i.x & 6) | (i.y << 2)) ^ (i.z >> 1);
 gl_FragColor = vec4(float(b), float(i.w % 5), round(v.z), float(textureSize(x, 0).x));
"""


def integer_numbers(x):
    i = np.round(x).astype(np.int32)
    b = ((i[..., 0] & 6) | (i[..., 1] << 2)) ^ (i[..., 2] >> 1)
    return np.stack([b, i[..., 3] % 5, np.round(x[..., 2]), np.full(x.shape[:2], x.shape[1])],
                    axis=-1).astype(np.float32)


def test_a_kernel_may_ask_for_newer_glsl_on_the_compatibility_profile(ctx):
    # Non-negative values: GLSL leaves % of a negative operand undefined.
    x = np.random.default_rng(5).uniform(0, 40, (5, 7, 4)).astype(np.float32)
    a = ctx.array(x)
    if ctx.api != "compat":
        for asked in ("1.30", "newest"):
            with pytest.raises(gpgpu.MisuseError) as refused:
                ctx.kernel(INTEGER_BODY, inputs=("x",), glsl=asked)
            assert "a kernel's GLSL is chosen on the compatibility profile only" in str(
                refused.value)
        return
    offered = ctx.info["glsl_version"]
    # Each version this context offers (softpipe's compatibility profile has 3.30).
    have = float(re.match(r"\d+\.\d+", offered).group(0))
    for asked in [v for v in ("1.30", "1.50", "3.30") if float(v) <= have] + ["newest"]:
        k = ctx.kernel(INTEGER_BODY, inputs=("x",), glsl=asked)
        np.testing.assert_array_equal(k(x=a).numpy(), integer_numbers(x), err_msg=asked)
        if asked == "newest":
            assert k.source.startswith("#version %s\n" % offered.replace(".", "")[:3])
        # Several outputs, a float16 one, and a build error on the caller's line.
        two = ctx.kernel(" out_p = texture2D(x, location);\n out_q = 2.0 * out_p;", inputs=("x",),
                         outputs=("p", "q"), glsl=asked)
        p, q = two(x=a)
        np.testing.assert_array_equal(q.numpy(), 2 * p.numpy())
        np.testing.assert_array_equal(p.numpy(), x)
        third = ctx.kernel("gl_FragColor = texture2D(x, location) / 3.0;", inputs=("x",),
                           glsl=asked)
        half = third(x=a, out=ctx.empty(x.shape, dtype="float16")).numpy()
        np.testing.assert_array_equal(half, (x / np.float32(3)).astype(np.float16))
        with pytest.raises(gpgpu.BuildError) as failed:
            ctx.kernel(" vec4 v = vec4(1.0);\n gl_FragColor = v +* 2.0;", glsl=asked)
        assert (failed.value.section, failed.value.line) == ("kernel body", 2)
    # Without the option the body is GLSL 1.10, which has none of it.
    with pytest.raises(gpgpu.BuildError):
        ctx.kernel(INTEGER_BODY, inputs=("x",))
    with pytest.raises(gpgpu.MisuseError) as unknown:
        ctx.kernel(INTEGER_BODY, inputs=("x",), glsl="1.20")
    assert str(unknown.value) == (
        "'1.20' is not a GLSL version a kernel may ask for: give 1.10, 1.30, 1.40, 1.50, 3.30, "
        "4.00, 4.10, 4.20, 4.30, 4.40, 4.50, 4.60 or newest")


OLD_COMPAT = textwrap.dedent("""
    import sys
    import gpgpu
    ctx = gpgpu.Context(api="compat")
    try:
        ctx.kernel("gl_FragColor = vec4(1.0);", glsl=sys.argv[1])
    except gpgpu.MissingFeatureError as error:
        print(error)
""")


def test_newer_glsl_is_refused_where_the_context_offers_less():
    env = dict(os.environ, MESA_GL_VERSION_OVERRIDE="2.1", MESA_GLSL_VERSION_OVERRIDE="120")
    env.pop("GPGPU_GL_API", None)
    for asked, words in (("1.30", "GLSL 1.30"), ("newest", "the newest GLSL")):
        child = subprocess.run([sys.executable, "-B", "-c", OLD_COMPAT, asked], env=env,
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        if asked == "newest":
            # The newest of such a context is 1.20, which has no newer dialect.
            assert child.stdout == "", child.stdout
            continue
        assert child.stdout.strip() == (
            "the kernel asks for %s, and this OpenGL (compatibility profile) offers GLSL 1.20 "
            "(GL_SHADING_LANGUAGE_VERSION)" % words)
