__version__: str
_build_profile: str
