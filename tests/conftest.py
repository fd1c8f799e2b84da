"""The drivers' shared fixtures (shared_fixtures.py): pytest finds them here for every file
under tests/."""

from shared_fixtures import display, headless, own_display  # noqa: F401
