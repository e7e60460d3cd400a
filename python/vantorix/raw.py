"""The raw call: every slot of ``findVantorix``'s argument vector as a
named, typed parameter (:func:`call`), and what the library wrote
(:class:`RawResult`). The binding itself lives in :mod:`vantorix._binding`."""

from ._binding.raw import (ARRAY_SLOTS, FLOAT_SLOTS, INT_SLOTS, SLOTS, WRITTEN_SLOTS,
                           RawResult, call)

__all__ = ["call", "RawResult", "SLOTS", "INT_SLOTS", "FLOAT_SLOTS", "ARRAY_SLOTS", "WRITTEN_SLOTS"]
