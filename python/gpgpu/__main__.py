"""python3 -m gpgpu: checks this machine's GL in one line of work. Prints the
version, the GL the toolkit gets (as gpgpu-run --gl-info) and the result of
one small kernel against NumPy's; exits 1, saying why, when any of it fails."""

import sys

import numpy as np

import gpgpu


def main():
    print("gpgpu", gpgpu.__version__)
    try:
        with gpgpu.Context() as ctx:
            print(ctx._core.info_text, end="")
            x = np.linspace(-1.0, 1.0, 5 * 7 * 4, dtype=np.float32).reshape(5, 7, 4)
            y = np.arange(5 * 7 * 4, dtype=np.float32).reshape(5, 7, 4)
            axpy = ctx.kernel("gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);",
                              inputs=("x", "y"))
            got = axpy(x=ctx.array(x), y=ctx.array(y)).numpy()
    except gpgpu.Error as error:
        print("gpgpu: this machine's GL cannot run the toolkit:", error, file=sys.stderr)
        return 1
    want = 2.0 * x + y
    if not np.array_equal(got, want):
        worst = float(np.max(np.abs(got - want)))
        print("gpgpu: 2 * x + y differs from NumPy's by up to %g" % worst, file=sys.stderr)
        return 1
    print("2 * x + y on a 5 x 7 x 4 array: the same as NumPy's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
