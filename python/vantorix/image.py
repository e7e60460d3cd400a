"""The rendered Image: an older name of :mod:`vantorix.pipeline.image`, which this name is."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("vantorix.pipeline.image")
