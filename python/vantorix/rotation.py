"""Rotations of the camera (face-on, edge-on): an older name of :mod:`vantorix.camera.rotation`, which this name is."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("vantorix.camera.rotation")
