"""Pictures of an Image on matplotlib axes: an older name of :mod:`vantorix.pipeline.plot`, which this name is."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("vantorix.pipeline.plot")
