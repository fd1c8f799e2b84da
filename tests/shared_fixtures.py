"""The fixtures every Python test shares, through tests/conftest.py and
python/tests/conftest.py: the environment of a program that runs headless, and
virtual X displays."""

import pytest

from headless import headless_env
from xharness import VirtualDisplay


@pytest.fixture
def headless():
    """This process's environment without the names that let a program reach an X
    server; a copy of its own for each test, which may add to it."""
    return headless_env()


@pytest.fixture(scope="class")
def display():
    """One virtual X display for the tests of a class (of a module, for plain functions);
    each test runs its own processes on it."""
    with VirtualDisplay() as x:
        yield x


@pytest.fixture
def own_display():
    """A virtual X display for one test alone: every window of the toolkit has the same
    title, so a test that looks its window up must be the only one on its server."""
    with VirtualDisplay() as x:
        yield x
