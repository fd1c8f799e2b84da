"""The environment of a program that must run headless: it has no X server to reach.

Every driver that starts a program without a display builds it here, so a name
that lets a program find an X server is dropped in one place for all of them.
"""

import os

# What would let a child program reach an X server.
X_NAMES = ("DISPLAY", "XAUTHORITY")


def headless_env(*also_unset, **extra):
    """This process's environment without X_NAMES (nor the names in `also_unset`),
    with `extra` on top."""
    dropped = X_NAMES + also_unset
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env.update(extra)
    return env


def headless_overlay(**extra):
    """The same as settings laid over a VirtualDisplay's environment, where None unsets
    a name: X_NAMES unset, `extra` on top."""
    return dict(dict.fromkeys(X_NAMES), **extra)
