"""Pytest wiring for the Python tests. What the tests share (dtype tables,
bitwise equality, the read harness, the test hooks) lives in support.py; its
docstring says how to use it."""

from support import hooks


def pytest_report_header(config):
    return f"vek test hooks: {'built' if hooks is not None else 'not built (tests that need them skip)'}"
