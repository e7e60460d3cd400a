"""The raw call: every slot of ``findVantorix``'s argument vector as a
named, typed parameter, and what the library wrote as the result.

Parameter names are the library's own slot names (include/vantorix.h). Int
slots become C ints, float slots C floats, arrays contiguous float32 buffers.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

import numpy as np

from . import capture as _capture, interrupt as _interrupt, isolate as _isolate, lib as _lib
from . import front
from . import mirror as M
from . import validate as V
from .mirror import ARRAY_SLOTS, FLOAT_SLOTS, INT_SLOTS, SLOTS, WRITTEN_SLOTS

__all__ = ["call", "RawResult", "SLOTS", "INT_SLOTS", "FLOAT_SLOTS", "ARRAY_SLOTS", "WRITTEN_SLOTS"]


@dataclass
class RawResult:
    """What one call left in the arrays it may change.

    Attributes:
        Hsml: (N,) float32 smoothing lengths (zero entries filled unless
            FlagUseHsml was set).
        CamDir: (3,) float32 viewing direction as the library left it (unit
            length after an image; unchanged with FlagHsmlOnly).
        Value: (Xpixels, Ypixels, 2) float32 weights, channel 0 attenuated,
            channel 1 plain; index [ix, iy, channel].
        ValueQuantity: (Xpixels, Ypixels, 2) float32 mean quantities weighted
            with the two channels of Value.
        P: (N, 3) float32 positions after the call (the library restores
            their order, so they equal the input).
        output: the library's standard output.
    """

    Hsml: np.ndarray
    CamDir: np.ndarray
    Value: np.ndarray
    ValueQuantity: np.ndarray
    P: np.ndarray
    output: str


def writable_array(name, value, shape, in_place):
    if not in_place or value is None:
        return None
    if not isinstance(value, np.ndarray):
        raise TypeError(f"in_place=True needs {name} as a numpy array, got {type(value).__name__}")
    want = tuple(shape)
    if (value.dtype != np.float32 or not value.flags.c_contiguous or not value.flags.writeable
            or value.shape != want):
        raise TypeError(f"in_place=True needs {name} as a writeable C-contiguous float32 array of "
                        f"shape {want}, got {value.dtype} {value.shape}"
                        f"{'' if value.flags.c_contiguous else ', not contiguous'}"
                        f"{'' if value.flags.writeable else ', read-only'}")
    return value


def call(*, P, NumPart=None, Hsml=None, Mass=None, Quantity=None,
         Xmin=-1.0, Xmax=1.0, Ymin=-1.0, Ymax=1.0, Zmin=-1.0, Zmax=1.0,
         Xpixels=8, Ypixels=8, Zpixels=1, DesDensNgb=32, Hmax=1.0,
         CamPos=(0.0, 0.0, 0.0), CamDir=None, CamAngle=(0.0, 0.0, 0.0),
         CamFOV=(0.0, 0.0), Value=None, ValueQuantity=None,
         FlagUseHsml=0, Tau=np.inf, FlagHsmlOnly=0,
         in_place=False, validate=True, isolated=None, verbose=False, progress=None) -> RawResult:
    """Call ``findVantorix`` once with the 25 slots given by name.

    Args:
        P: (N, 3) positions. NumPart defaults to N and must equal it.
        Hsml, Mass, Quantity: (N,) arrays; defaults zeros, ones, zeros.
        Xmin .. Tau, FlagHsmlOnly: the scalar slots, converted to C int or
            C float; see include/vantorix.h for their meaning.
        CamPos, CamDir, CamAngle: 3 values each; CamFOV: 2 values. CamDir
            defaults to (0, 0, -1).
        Value, ValueQuantity: (Xpixels, Ypixels, 2) outputs; allocated when
            None.
        in_place: False (default) hands the library copies of the arrays it
            changes (P, Hsml, CamDir, Value, ValueQuantity), so the caller's
            arrays stay as they were; with FlagUseHsml set it changes neither
            P nor Hsml, which are then handed over uncopied. True hands it the
            caller's own arrays, which must then be writeable C-contiguous
            float32 arrays of the right shape (TypeError otherwise; they are
            never copied silently).
        validate: refuse, with ValueError naming the slot, every value on
            which the library would end the process or never finish. False
            skips those checks (array shapes and types are checked always, so
            nothing is read or written out of bounds); use it only with
            ``isolated=True``.
        isolated: run the call in a child process (see :mod:`vantorix`);
            None takes the default mode: ``VANTORIX_ISOLATED`` if set, else
            a child process for a call that is not quick wherever Ctrl-C
            can be pressed (a notebook, an interactive interpreter, a
            terminal), so that Ctrl-C stops it at once, and this process
            otherwise (``vantorix._binding.interrupt``).
        verbose: pass the library's output through as it is written.
        progress: True/False forces the progress bar on/off; None shows it
            in a terminal or notebook for calls that last more than half a
            second.

    Returns:
        RawResult with the arrays after the call and the library's output.

    Raises:
        TypeError, ValueError: a bad argument, named in the message.
        RuntimeError (vantorix.LibraryExit): in isolated mode, the library
            ended the child process.
    """
    return call_counted(**locals())


def call_counted(*, P, NumPart=None, Hsml=None, Mass=None, Quantity=None,
          Xmin=-1.0, Xmax=1.0, Ymin=-1.0, Ymax=1.0, Zmin=-1.0, Zmax=1.0,
          Xpixels=8, Ypixels=8, Zpixels=1, DesDensNgb=32, Hmax=1.0,
          CamPos=(0.0, 0.0, 0.0), CamDir=None, CamAngle=(0.0, 0.0, 0.0),
          CamFOV=(0.0, 0.0), Value=None, ValueQuantity=None,
          FlagUseHsml=0, Tau=np.inf, FlagHsmlOnly=0,
          in_place=False, validate=True, isolated=None, verbose=False, progress=None,
          kernel_work=None, positions_checked=False, own=()) -> RawResult:
    """:func:`call`, told how many kernel evaluations the image stage will
    make: the default mode's measure of how long a call takes.
    ``positions_checked``: the caller has checked P finite and its spread
    (one pass over the positions fewer). ``own``: names of the arrays the
    caller made for this call, handed over as they are (as with
    ``in_place``, for these alone)."""
    pos = V.as_float32_array("P", P, (None, 3), copy=False)
    n = len(pos)
    if NumPart is None:
        NumPart = n
    ints = {name: V.as_int(name, value, allow_bool=name.startswith("Flag"))
            for name, value in (("NumPart", NumPart), ("Xpixels", Xpixels), ("Ypixels", Ypixels),
                                ("Zpixels", Zpixels), ("DesDensNgb", DesDensNgb),
                                ("FlagUseHsml", FlagUseHsml), ("FlagHsmlOnly", FlagHsmlOnly))}
    floats = {name: V.as_float32(name, value)
              for name, value in (("Xmin", Xmin), ("Xmax", Xmax), ("Ymin", Ymin), ("Ymax", Ymax),
                                  ("Zmin", Zmin), ("Zmax", Zmax), ("Hmax", Hmax), ("Tau", Tau))}
    if ints["NumPart"] != n:
        raise ValueError(f"NumPart={ints['NumPart']} does not match the {n} positions in P")
    nx, ny = max(ints["Xpixels"], 0), max(ints["Ypixels"], 0)
    image_shape = (nx, ny, 2)
    if 2 * nx * ny > M.INT_MAX:
        raise ValueError(f"2*Xpixels*Ypixels = 2*{nx}*{ny} = {2 * nx * ny} image values (two per pixel) "
                         f"is beyond {M.INT_MAX}, the int range of the library's image index")

    given = {"P": P, "Hsml": Hsml, "Mass": Mass, "Quantity": Quantity, "CamPos": CamPos,
             "CamDir": CamDir, "CamAngle": CamAngle, "CamFOV": CamFOV, "Value": Value,
             "ValueQuantity": ValueQuantity}
    shapes = {"P": (n, 3), "Hsml": (n,), "Mass": (n,), "Quantity": (n,), "CamPos": (3,),
              "CamDir": (3,), "CamAngle": (3,), "CamFOV": (2,), "Value": image_shape,
              "ValueQuantity": image_shape}
    defaults = {"Hsml": 0.0, "Mass": 1.0, "Quantity": 0.0, "Value": 0.0, "ValueQuantity": 0.0}
    arrays: dict[str, np.ndarray] = {}
    # The image stage alone only reads the positions and smoothing lengths.
    written = set(WRITTEN_SLOTS) - ({"P", "Hsml"} if ints["FlagUseHsml"] != 0 else set())
    # The search alone never reads the masses and quantities: zeros the system
    # gives untouched stand for the defaults there, rather than filled arrays.
    unread = {"Mass", "Quantity"} if ints["FlagHsmlOnly"] != 0 else set()
    for name in ARRAY_SLOTS:
        value = given[name]
        if value is None:
            if name in unread:
                arrays[name] = np.zeros(shapes[name], dtype=np.float32)
            elif name == "CamDir":
                arrays[name] = np.array([0.0, 0.0, -1.0], dtype=np.float32)
            elif defaults[name] == 0:  # the system's zero pages: the library's own team touches them
                arrays[name] = np.zeros(shapes[name], dtype=np.float32)
            else:
                arrays[name] = np.full(shapes[name], defaults[name], dtype=np.float32)
            continue
        own_array = writable_array(name, value, shapes[name],
                                   (in_place or name in own) and name in WRITTEN_SLOTS)
        if own_array is not None:
            arrays[name] = own_array
        elif name == "P":  # converted once already: copy only if that kept the caller's memory
            shared = isinstance(P, np.ndarray) and np.may_share_memory(pos, P)
            arrays[name] = front.copy(pos) if shared and name in written else pos
        else:
            arrays[name] = V.as_float32_array(name, value, shapes[name], copy=name in written)

    if validate:
        _check(ints, floats, arrays, positions_checked)

    library = _lib.library_path()
    stages = (ints["FlagUseHsml"] == 0) + (ints["FlagHsmlOnly"] == 0)
    total = stages * M.expected_marks(n)
    desc = ("vantorix: smoothing lengths" if ints["FlagHsmlOnly"] else
            "vantorix: image" if ints["FlagUseHsml"] else "vantorix")
    if isolated is None:
        isolated = _isolate.default_isolated()
    if isolated is None:
        cells = 0 if ints["FlagHsmlOnly"] else nx * ny * max(ints["Zpixels"], 0)
        isolated = _interrupt.run_isolated(n, stages, cells, kernel_work,
                                           sum(a.nbytes for a in arrays.values()))
    if isolated:
        slot_of = {name: i for i, name in enumerate(SLOTS)}
        sink = _capture.OutputSink(verbose, progress, total, _capture.python_stdout_writer(None), desc)
        _isolate.run(library,
                     {slot_of[k]: v for k, v in arrays.items()},
                     {slot_of[k]: v for k, v in ints.items()},
                     {slot_of[k]: v for k, v in floats.items()}, sink)
        output = sink.text
    else:
        output = _call_in_process(library, ints, floats, arrays, verbose, progress, total, desc,
                                  spool=validate)
    return RawResult(Hsml=arrays["Hsml"], CamDir=arrays["CamDir"], Value=arrays["Value"],
                     ValueQuantity=arrays["ValueQuantity"], P=arrays["P"], output=output)


def _call_in_process(library, ints, floats, arrays, verbose, progress, total, desc,
                     spool=False) -> str:
    fn = _lib.load(library).findVantorix
    keep = []
    argv = (ctypes.c_void_p * M.NARGS)()
    for i, name in enumerate(SLOTS):
        if name in ints:
            keep.append(ctypes.c_int(ints[name]))
            argv[i] = ctypes.addressof(keep[-1])
        elif name in floats:
            keep.append(ctypes.c_float(floats[name]))
            argv[i] = ctypes.addressof(keep[-1])
        else:
            argv[i] = arrays[name].ctypes.data
    with _lib.call_lock:
        # Checked arguments give a few lines of output: they may be spooled.
        with _capture.capture_fd1(verbose, progress, total, desc, spool=spool) as sink:
            fn(M.NARGS, argv)
    return sink.text


def _check(ints, floats, arrays, positions_checked=False) -> None:
    """Refuse what would end the process, hang, or overrun memory. (Particles
    that share a position need no check: the library grows its node store.)"""
    n = ints["NumPart"]
    if n > M.MAX_PARTICLES:
        raise ValueError(f"NumPart={n} is above {M.MAX_PARTICLES}, the most the octree can size")
    if ints["FlagUseHsml"] == 0:
        if ints["DesDensNgb"] < 1:
            raise ValueError(f"DesDensNgb must be at least 1, got {ints['DesDensNgb']}")
        if not floats["Hmax"] >= 0:
            raise ValueError(f"Hmax must be zero or positive, got {floats['Hmax']}")
        if ints["Xpixels"] < 1:
            raise ValueError(f"Xpixels must be at least 1, got {ints['Xpixels']}")
        if not positions_checked:
            V.check_spread("P", V.checked_span("P", arrays["P"]), M.MAX_POSITION_EXTENT)
        V.check_memory(M.tree_bytes(n), f"the octree for NumPart={n}")
    if ints["FlagHsmlOnly"] == 0:
        V.check_grid(ints["Xpixels"], ints["Ypixels"], ints["Zpixels"])
        *_, consistent = M.library_frame(arrays["CamDir"], arrays["CamAngle"])
        if not consistent:
            raise ValueError(f"CamDir={arrays['CamDir'].tolist()} cannot be normalised in single "
                             f"precision (the camera frame would fail)")
        V.check_fov(arrays["CamFOV"], M.PERSPECTIVE_THRESHOLD)
