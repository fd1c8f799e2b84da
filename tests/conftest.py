"""The drivers' shared fixtures (fixtures.py): pytest finds them here for every file
under tests/."""

from fixtures import display, headless, own_display  # noqa: F401
