"""Networks of the qemo_nnrt runtime library: build, load, evaluate and
differentiate them on numpy arrays and pandas DataFrames.

The compiled part is the submodule ``qennrt.qennrt``; everything it defines is
available here. ``qennrt.dask`` (imported on its own, it needs Dask) scores
networks over Dask DataFrames.
"""
from . import qennrt as _compiled
from .qennrt import *  # noqa: F401,F403  (the whole compiled API)
from .qennrt import __version__  # noqa: F401

__doc__ = _compiled.__doc__
__all__ = sorted(name for name in vars(_compiled) if not name.startswith("_")) + ["__version__"]
