"""Camera paths for movies: an older name of :mod:`vantorix.camera.path`, which this name is."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("vantorix.camera.path")
