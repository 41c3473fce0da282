"""pelmo: columnar time-series frames for market data."""

from . import pelmo_rs as _rs

# Everything the compiled module registers, except its private probes.
for _name in dir(_rs):
    if not (_name.startswith("__") and _name.endswith("__")) and _name != "_testing":
        globals()[_name] = getattr(_rs, _name)
del _name

__all__ = [n for n in dir(_rs) if not n.startswith("_")]
