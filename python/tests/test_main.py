"""python3 -m gpgpu, the machine's self-check: on a working GL it prints the
version, the GL it got and a kernel's agreement with NumPy, status 0; on a
GL it cannot use it says why on standard error, status 1."""

import os
import subprocess
import sys

import gpgpu


def self_check(**env):
    return subprocess.run([sys.executable, "-m", "gpgpu"], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **env))


def test_a_working_gl_passes():
    result = self_check()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "gpgpu " + gpgpu.__version__
    assert lines[1].startswith("api: ")
    assert any(line.startswith("GL_RENDERER: ") for line in lines)
    assert lines[-1] == "2 * x + y on a 5 x 7 x 4 array: the same as NumPy's"


def test_a_refused_gl_fails_with_the_reason():
    # No EGL device of that index: the context itself is refused.
    result = self_check(GPGPU_EGL_DEVICE="57", DISPLAY="")
    assert result.returncode == 1
    assert result.stdout.splitlines() == ["gpgpu " + gpgpu.__version__]
    assert result.stderr.startswith("gpgpu: this machine's GL cannot run the toolkit: ")
    assert "GPGPU_EGL_DEVICE='57'" in result.stderr
