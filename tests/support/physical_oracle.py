"""What the pictures `fitsfilter convert` makes of a page's physical values
must be, computed by astropy, and the program's pictures read back in file
order, for the end-to-end scripts of physical pages.

A page's values are astropy's reading of the HDU (`hdu.data`, BSCALE and
BZERO applied) in float64, with the pixels whose stored value is BLANK made
NaN where astropy leaves them as numbers (unsigned integers by BZERO);
blanks are the values that are not finite. Pictures are top-down: their row
0 is the file's last row, so they are flipped before they are compared.
"""
import numpy as np
from astropy.io import fits
from astropy.visualization import ZScaleInterval

from pam import read_pam

# Pixels a failure lists.
PIXELS_SHOWN = 6
# Limits of zscale this close, relative to their size, make an empty
# interval.
EMPTY_INTERVAL = 1e-12


def physical_values(hdu):
    """The HDU's values as astropy reads them, float64, BLANK as NaN."""
    data = hdu.data
    values = np.array(data, dtype=np.float64)
    header = hdu.header
    if np.issubdtype(data.dtype, np.integer) and "BLANK" in header:
        # astropy reads integers with BLANK as floats with NaN, but keeps
        # unsigned ones (BZERO 32768, 2^31) as integers, where a blank is
        # BLANK's physical value.
        blank = int(header["BLANK"]) * float(header.get("BSCALE", 1.0)) + float(header.get("BZERO", 0.0))
        values[np.asarray(data) == blank] = np.nan
    return values


def first_plane(values):
    """Plane 0 of a cube (data[0], data[0, 0]...), the plane a page shows."""
    while values.ndim > 2:
        values = values[0]
    return values


def zscale_levels(values):
    """astropy's ZScaleInterval and LinearStretch on the finite values, as 8-bit
    grey levels (rounded), and its limits. An empty interval (limits equal to
    a relative EMPTY_INTERVAL) makes the values above it white and the others
    black; blanks are 0."""
    finite = np.isfinite(values)
    if not finite.any():
        return np.zeros(values.shape, np.int64), None
    low, high = ZScaleInterval().get_limits(values[finite])
    if abs(high - low) <= EMPTY_INTERVAL * max(abs(low), abs(high)):
        # On a constant page astropy's fit leaves limits a few units of the
        # last place apart, in either order: the interval is empty.
        levels = np.where(values > max(low, high), 255, 0)
    else:
        with np.errstate(invalid="ignore"):
            levels = np.floor(np.clip((values - low) / (high - low), 0.0, 1.0) * 255 + 0.5)
    return np.where(finite, levels, 0).astype(np.int64), (float(low), float(high))


def range_levels(values):
    """The finite range on 16 bits: round((v - min) / (max - min) x 65535),
    0 when every finite value is the same; blanks 0."""
    finite = np.isfinite(values)
    if not finite.any():
        return np.zeros(values.shape, np.int64)
    low, high = values[finite].min(), values[finite].max()
    if high == low:
        return np.zeros(values.shape, np.int64)
    with np.errstate(invalid="ignore"):
        levels = np.floor((values - low) / (high - low) * 65535 + 0.5)
    return np.where(finite, levels, 0).astype(np.int64)


def picture(path):
    """A PAM the program wrote, in file order (row 0 the file's first row):
    (grey, alpha or None, maxval)."""
    samples, maxval, _ = read_pam(path)
    samples = np.flipud(samples)
    grey = samples[:, :, 0]
    alpha = samples[:, :, 1] if samples.shape[2] == 2 else None
    if samples.shape[2] > 2:
        raise AssertionError(f"{path}: a picture of {samples.shape[2]} channels, not grey (and alpha)")
    return grey, alpha, maxval


def compare(label, path, values, want, maxval, share=1.0):
    """The failures of the picture at `path` against `want`, the levels of
    `values`: its size and depth, blanks (the values that are not finite)
    transparent with grey 0 and every other pixel opaque (alpha `maxval`), and the grey
    levels within one of `want` on at least `share` of the finite pixels.
    Returns (failures, pixels within one, finite pixels)."""
    grey, alpha, got_max = picture(path)
    blank = ~np.isfinite(values)
    finite = int((~blank).sum())
    if grey.shape != values.shape:
        return [f"{label}: a picture of {grey.shape[1]} x {grey.shape[0]}, the page is "
                f"{values.shape[1]} x {values.shape[0]}"], 0, finite
    failures = []
    if got_max != maxval:
        failures.append(f"{label}: MAXVAL {got_max}, not {maxval}")
    if blank.any():
        if alpha is None:
            failures.append(f"{label}: {int(blank.sum())} blanks but no alpha channel")
        else:
            wrong = alpha != np.where(blank, 0, maxval)
            if wrong.any():
                y, x = np.argwhere(wrong)[0]
                failures.append(f"{label}: alpha wrong at {int(wrong.sum())} pixels, e.g. file row {y}, "
                                f"column {x}: value {values[y, x]!r}, alpha {alpha[y, x]}")
        if grey[blank].any():
            failures.append(f"{label}: {int((grey[blank] != 0).sum())} blanks are not grey 0")
    elif alpha is not None:
        failures.append(f"{label}: an alpha channel on a page without blanks")
    off = ~blank & (np.abs(grey - want) > 1)
    within = finite - int(off.sum())
    if finite and within < share * finite:
        worst = np.argwhere(off)
        worst = worst[np.argsort(-np.abs(grey - want)[tuple(worst.T)], kind="stable")][:PIXELS_SHOWN]
        lines = [f"{label}: {int(off.sum())} of {finite} finite pixels differ from astropy's level by more "
                 f"than 1"]
        lines += [f"    file row {y}, column {x}: value {values[y, x]!r}, ours {grey[y, x]}, "
                  f"astropy {want[y, x]}" for y, x in worst]
        failures.append("\n".join(lines))
    return failures, within, finite


def image_hdus(hdul):
    """(index, hdu) of every HDU astropy reads as an image: the primary, IMAGE
    extensions and tile-compressed images; random groups are not images."""
    return [(i, h) for i, h in enumerate(hdul)
            if isinstance(h, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU))
            and not isinstance(h, fits.GroupsHDU)]
