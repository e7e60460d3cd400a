"""``render`` and ``smoothing_lengths``: an older name of :mod:`vantorix.pipeline`,
which this name is."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("vantorix.pipeline")
