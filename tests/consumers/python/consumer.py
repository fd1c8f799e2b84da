"""The Python package as a user's program has it: one kernel on a headless
context, 2 * x over a small array, which must equal NumPy's. Prints the
version and the folder the package was imported from, for the driver to check."""

import numpy as np

import gpgpu

x = np.arange(-7, 13, dtype=np.float32) / 4
with gpgpu.Context() as context:
    double = context.kernel("gl_FragColor = 2.0 * texture2D(x, location);", inputs=("x",))
    result = double(x=context.array(x)).numpy()
if result.dtype != np.float32 or not np.array_equal(result, 2 * x):
    raise SystemExit("2 * x on the GPU is %r, not %r" % (result, 2 * x))
print(gpgpu.__version__)
print(gpgpu.__file__)
