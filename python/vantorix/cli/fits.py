"""FITS output: the channel cube with the extent, camera and units in its header."""

from __future__ import annotations

import math
import re

from .errors import CliError
from .outputs import CHANNEL_NAMES, channels, written
from ..pipeline.units import ImageUnits
from .pictures import MASS_WEIGHTS

_SUPERSCRIPTS = str.maketrans({"⁻": "-", "⁰": "0", "¹": "1", "²": "2", "³": "3", "⁴": "4",
                               "⁵": "5", "⁶": "6", "⁷": "7", "⁸": "8", "⁹": "9"})


def fits_text(text):
    """FITS cards hold printable ASCII: '10¹⁰ M☉/h' becomes '10^10 Msun/h'."""
    out = []
    for part in re.split(r"([⁻⁰¹²³⁴⁵⁶⁷⁸⁹]+)", text):
        if part and part[0] in "⁻⁰¹²³⁴⁵⁶⁷⁸⁹":
            out.append("^" + part.translate(_SUPERSCRIPTS))
        else:
            out.append(part.replace("☉", "sun").replace("×", "x").replace("°", " deg"))
    s = "".join(out)
    return "".join(c if 32 <= ord(c) < 127 else "?" for c in s)


def unit_cards(h, units, perspective=False):
    """BUNIT (planes 1-2), QUNIT (planes 3-4) and CUNIT1/CUNIT2 (the axes) in the form
    FITS readers parse (named units or cgs), each with its powers of a and h (xAEXP,
    xHEXP: a stored value times a^xAEXP h^xHEXP is physical) and its factor to cgs
    (xTOCGS); xFACTOR where no name holds the unit (the value times xFACTOR is in xUNIT).
    The scale factor and h themselves are AEXP and HUBBLE."""
    system = units.system
    for prefix, fu, keys, what in (("B", units.weight, ("BUNIT",), "planes 1-2 (weight)"),
                                   ("Q", units.quantity, ("QUNIT",), "planes 3-4 (quantity)"),
                                   ("C", None if perspective else units.length,
                                    ("CUNIT1", "CUNIT2"), "axes 1-2")):
        if fu is None:
            continue
        text, factor = fu.fits()
        for k in keys:
            h[k] = (text, f"{what}, times {prefix}FACTOR" if factor != 1.0 else what)
        if factor != 1.0:
            h[f"{prefix}FACTOR"] = (factor, f"a value times this is in {keys[0]}")
        h[f"{prefix}AEXP"] = (fu.a, f"value x a^{prefix}AEXP x h^{prefix}HEXP is physical")
        h[f"{prefix}HEXP"] = (fu.h, f"power of h in {keys[0]}'s values")
        h[f"{prefix}TOCGS"] = (fu.cgs, f"value x this x a^{prefix}AEXP h^{prefix}HEXP: cgs")
    cosmological = any(u is not None and u.cosmological
                       for u in (units.weight, units.quantity, units.length))
    if system is not None and (cosmological or units.physical):
        h["AEXP"] = (system.a, "scale factor a of the snapshot")
        h["HUBBLE"] = (system.h, "h: the Hubble constant / (100 km/s/Mpc)")
    h["PHYSICAL"] = (bool(units.physical), "values made physical (a and h applied)")


def write_fits(path, img, view, snap, args_info):
    try:
        from astropy.io import fits
    except ImportError:  # pragma: no cover - Debian package python3-astropy
        raise CliError("writing .fits needs astropy (Debian: python3-astropy)") from None
    cube = channels(img)
    hdu = fits.PrimaryHDU(cube)
    h = hdu.header
    nx, ny = img.resolution
    cam = view.camera
    h["PROJECT"] = ("PERSPECTIVE" if img.perspective else "ORTHOGRAPHIC", "projection")
    for i, name in enumerate(CHANNEL_NAMES, 1):
        h[f"CHAN{i}"] = (name, f"plane {i} of axis 3")
    if img.perspective:
        x0, x1, y0, y1 = img.extent
        h["EXTUNIT"] = ("tangent", "extent in offset/depth units")
    else:
        x0, x1, y0, y1 = view.extent
        h["EXTUNIT"] = (fits_text(snap.unit("length")) or "length", "extent in world length units")
    h["XMIN"], h["XMAX"], h["YMIN"], h["YMAX"] = x0, x1, y0, y1
    if cam.centre is not None:  # the extent is measured from this point
        for i, c in enumerate("XYZ"):
            h[f"CENTRE{c}"] = (float(cam.centre[i]) + 0.0, "extent: offsets from this point")
    pix = (x1 - x0) / nx
    for ax, (lo, label) in enumerate(((x0, view.labels[0]), (y0, view.labels[1])), 1):
        h[f"CTYPE{ax}"] = ("LINEAR", fits_text(label))
        h[f"CRPIX{ax}"] = 1.0
        h[f"CRVAL{ax}"] = (lo + pix / 2, "centre of the first pixel")
        h[f"CDELT{ax}"] = pix
    h["CTYPE3"] = ("CHANNEL", "see CHAN1..CHAN4")
    for i, c in enumerate("XYZ"):
        h[f"CAMPOS{c}"] = (float(cam.position[i]) + 0.0, "camera position")
    for i, c in enumerate("XYZ"):
        h[f"CAMDIR{c}"] = (float(img.direction[i]) + 0.0, "viewing direction (unit)")
    for i, c in enumerate("XYZ"):
        h[f"CAMX{c}"] = (float(img.x_axis[i]) + 0.0, "image x axis")
    for i, c in enumerate("XYZ"):
        h[f"CAMY{c}"] = (float(img.y_axis[i]) + 0.0, "image y axis")
    h["ROLL"] = (cam.roll, "[deg] roll about the viewing direction")
    fx = cam.fov_x
    h["FOVX"] = (math.degrees(2 * fx), "[deg] horizontal field of view, 0: orthographic")
    h["FOVY"] = (math.degrees(2 * math.atan(math.tan(fx) * ny / nx)) if img.perspective else 0.0,
                 "[deg] vertical field of view")
    h["ZMIN"], h["ZMAX"] = (float(img.depth[0]), "depth range from the camera"), float(img.depth[1])
    h["NSLICES"] = img.slices
    h["TAU"] = (float(img.tau) if math.isfinite(img.tau) else 0.0, "attenuation scale, 0: none")
    for k, v in args_info.items():
        h[k] = fits_text(v) if isinstance(v, str) else v
    w = args_info.get("WEIGHT") or None
    units = img.units if img.units is not None else ImageUnits.of_snapshot(snap, w)
    unit_cards(h, units, img.perspective)
    wu = fits_text(units.weight_label)  # what was deposited, per area
    if wu:
        h["WUNIT"] = (wu, "label of the weight planes' unit")
    if args_info.get("QUANTITY"):
        h["QLABEL"] = (fits_text(units.quantity_label) or "unknown",
                       "label of the quantity planes' unit")
    h["COMMENT"] = (("Weight planes: surface density, mass per unit area" if w in MASS_WEIGHTS
                     else f"Weight planes: {fits_text(w)} per unit area")
                    + (" at each particle's own depth." if img.perspective else "."))
    h["LUNIT"] = (fits_text(snap.unit("length")) or "unknown", "length unit")
    h["MUNIT"] = (fits_text(snap.unit("mass")) or "unknown", "mass unit")
    if snap.time is not None:
        h["TIME"] = snap.time
    if snap.redshift is not None:
        h["REDSHIFT"] = snap.redshift
    if snap.box_size is not None:
        h["BOXSIZE"] = snap.box_size
    with written(path) as f:
        hdu.writeto(f)
