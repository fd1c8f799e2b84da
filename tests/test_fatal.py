"""Fatal paths, each in a fresh process: missing GL features."""

import os
import re
import unittest

from xharness import VirtualDisplay

PROBE = os.environ["PROBE"]
FOUND = r"; found OpenGL (?P<version>[^\n]+) on (?P<renderer>llvmpipe[^\n]*)\n"
NO_FBO = {"MESA_EXTENSION_OVERRIDE": "-GL_EXT_framebuffer_object"}


def ours(out):
    """Standard output without Mesa's own notes on the override it was given."""
    return "".join(line for line in out.decode().splitlines(True)
                   if not line.startswith("Warning: extension "))


class FatalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = VirtualDisplay().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)

    def run_probe(self, scenario, env=None, **kwargs):
        return self.x.run([PROBE, scenario], env, **kwargs)

    def test_missing_gl_features_end_with_one_line(self):
        cases = [
            ("texture", {"MESA_GL_VERSION_OVERRIDE": "1.2"},
             r"Error!  OpenGL 1\.3 \(glActiveTexture\) is missing", "1.2"),
            ("texture", NO_FBO, r"Error!  The framebuffer-object extension "
             r"GL_EXT_framebuffer_object \(glGenerateMipmapEXT\) is missing", None),
            ("framebuffer", NO_FBO,
             r"Error!  The framebuffer-object extension GL_EXT_framebuffer_object is missing",
             None),
            ("texture", {"MESA_GL_VERSION_OVERRIDE": "1.0"},
             r"Error!  GLEW could not load the OpenGL entry points \([^)\n]+\)", "1.0"),
        ]
        for scenario, env, message, version in cases:
            with self.subTest(scenario=scenario, env=env):
                result = self.run_probe(scenario, env)
                out = ours(result.stdout)
                match = re.fullmatch(message + FOUND, out)
                self.assertTrue(match, out + result.stderr.decode())
                if version:
                    self.assertTrue(match["version"].startswith(version), out)
                self.assertEqual(result.returncode, 1)

    def test_full_context_has_every_feature(self):
        for scenario in ("texture", "framebuffer"):
            result = self.run_probe(scenario)
            self.assertEqual(result.stdout.decode(), scenario + " made\n")
            self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
