"""Multi-dimensional array library with block-compressed storage and lazy-evaluated operations."""

__all__: list[str]

__version__: str
_build_profile: str

class PanicException(BaseException):
    """Raised when an internal invariant of vek is broken (a bug in vek, not in the caller's input)."""
