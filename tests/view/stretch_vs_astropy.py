"""The display stretches and thumbnails of `fitsfilter convert` against
astropy's visualization on the same values.

Each page is written with astropy, converted by the program once as it is
delivered (16-bit PGM, --stretch none) and once per stretch; astropy's
interval and stretch are applied to the delivered values (the stretch is the
host's view of what the filter delivers), and every grey level must agree to
within one.

Usage: stretch_vs_astropy.py FITSFILTER WORKDIR. Each run works in a folder
of its own under WORKDIR, removed when every check passed and kept, with its
name printed, when one failed; a failure prints the case, the pixels that
differ and both levels of each. Exits 77 (skipped) when astropy or numpy is
missing.
"""
import os
import sys

try:
    import numpy as np
    from astropy.io import fits
    from astropy.visualization import (AsinhStretch, AsymmetricPercentileInterval, LinearStretch, LogStretch,
                                       MinMaxInterval, SqrtStretch, ZScaleInterval)
except ImportError as e:
    print(f"SKIP: astropy and numpy (python3-astropy, python3-numpy) are needed: {e}")
    sys.exit(77)
# No bytecode is written into the source tree, which other test scripts
# import from at the same moment.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import oracle_run  # noqa: E402
from pgm import read_pgm  # noqa: E402

TOOL = sys.argv[1]
WORK = oracle_run.run_folder(sys.argv[2])
failures = []

TRANSFERS = {"linear": LinearStretch(), "sqrt": SqrtStretch(), "log": LogStretch(1000), "asinh": AsinhStretch(0.1)}


def run(*args, expect=0):
    return oracle_run.run(TOOL, *args, expect=expect)


def write_fits(name, data, bits):
    path = os.path.join(WORK, name + ".fits")
    if bits == 16:
        hdu = fits.PrimaryHDU(data.astype(np.uint16))  # stored as int16 with BZERO 32768
    else:
        hdu = fits.PrimaryHDU(data.astype(np.uint8))
    hdu.writeto(path, overwrite=True)
    return path


def delivered(path):
    """The values as the filter delivers them, the file's first row first."""
    out = path + ".as-delivered.pgm"
    run("convert", path, out)
    return np.flipud(read_pgm(out))


def ours(path, name, *options):
    out = os.path.join(WORK, f"{os.path.basename(path)}.{name}.pgm")
    run("convert", path, out, *options)
    return np.flipud(read_pgm(out))


def astropy_unrounded(values, interval, transfer):
    """What astropy's ImageNormalize(interval, stretch, clip=True) gives, times 255."""
    values = values.astype(np.float64)
    vmin, vmax = interval.get_limits(values)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = np.clip((values - vmin) / (vmax - vmin), 0.0, 1.0)
    return TRANSFERS[transfer](x, clip=True) * 255


def astropy_levels(values, interval, transfer):
    return np.floor(astropy_unrounded(values, interval, transfer) + 0.5)


# Differing pixels a failure lists, the worst first.
PIXELS_SHOWN = 8


def check(label, got, want, tolerance=1, values=None, unrounded=None):
    """Every level of `got` within `tolerance` of astropy's `want`. A failure
    lists the worst pixels: where, the delivered value (`values`), our level,
    astropy's and, when given, astropy's before rounding (`unrounded`)."""
    if got.shape != want.shape:
        failures.append(f"{label}: shape {got.shape}, astropy {want.shape}")
        return
    diff = np.where(np.isnan(want), np.inf, np.abs(got - want))
    bad = np.argwhere(diff > tolerance)
    if len(bad) == 0:
        return
    worst = bad[np.argsort(-diff[tuple(bad.T)], kind="stable")][:PIXELS_SHOWN]
    lines = [f"{label}: {len(bad)} of {got.size} levels differ from astropy's by more than {tolerance}"]
    for y, x in worst:
        line = f"    file row {y}, column {x}:"
        if values is not None:
            line += f" delivered {values[y, x]},"
        line += f" ours {got[y, x]}, astropy {want[y, x]}"
        if unrounded is not None:
            line += f" ({unrounded[y, x]:.6f} before rounding)"
        lines.append(line)
    failures.append("\n".join(lines))


rng = np.random.default_rng(20261224)


def sky(height, width):
    """Noise about 1000 with a gentle gradient and stars up to about 30000."""
    page = 1000 + 0.5 * np.arange(width)[None, :] + rng.normal(0, 30, (height, width))
    y, x = np.mgrid[-12:13, -12:13]
    padded = np.pad(page, 12)
    for _ in range(max(3, height * width // 2000)):
        cy, cx = rng.integers(0, height), rng.integers(0, width)
        sigma = rng.uniform(0.7, 3)
        padded[cy:cy + 25, cx:cx + 25] += rng.uniform(500, 29000) * np.exp(-(y ** 2 + x ** 2) / (2 * sigma ** 2))
    return np.clip(np.rint(padded[12:-12, 12:-12]), 0, 65535)


# -- every interval and every transfer function on two sky pages and an 8-bit one
pages = {
    # Wider than high, so that a turned or flipped picture shows; small
    # enough that zscale samples every value.
    "sky16-small": write_fits("sky16-small", sky(23, 37), 16),
    # Large enough that zscale samples every stride-th value of 1,000.
    "sky16": write_fits("sky16", sky(700, 1100), 16),
    "gradient8": write_fits("gradient8", np.clip(np.add.outer(np.arange(90), np.arange(130)) // 1.3
                                                 + rng.integers(0, 30, (90, 130)), 0, 255), 8),
}
intervals = {
    "minmax": ([], MinMaxInterval()),
    "percentile": ([], AsymmetricPercentileInterval(0.5, 99.5)),
    "percentile-5-90": (["--clip", "5,90"], AsymmetricPercentileInterval(5, 90)),
    "zscale": ([], ZScaleInterval()),
}
for page, path in pages.items():
    values = delivered(path)
    for iname, (options, interval) in intervals.items():
        for transfer in TRANSFERS:
            mode = iname.split("-")[0] + ("" if transfer == "linear" else "," + transfer)
            got = ours(path, f"{iname}-{transfer}", "--stretch", mode, *options)
            limits = interval.get_limits(values.astype(np.float64))
            check(f"{page} {' '.join(['--stretch', mode, *options])} (astropy's interval {limits[0]!r}..{limits[1]!r})",
                  got, astropy_levels(values, interval, transfer), values=values,
                  unrounded=astropy_unrounded(values, interval, transfer))

# A transfer function alone stretches from the minimum to the maximum.
values = delivered(pages["sky16"])
check("sky16 --stretch asinh", ours(pages["sky16"], "asinh-alone", "--stretch", "asinh"),
      astropy_levels(values, MinMaxInterval(), "asinh"), values=values,
      unrounded=astropy_unrounded(values, MinMaxInterval(), "asinh"))

# -- degenerate pages: a flat page is black; one value and one outlier shows
# the outlier white on black, whatever the interval.
flat = write_fits("flat", np.full((20, 30), 1234), 16)
outlier_values = np.full((64, 80), 500)
outlier_values[40, 17] = 60000
outlier = write_fits("outlier", outlier_values, 16)
outlier_want = np.where(outlier_values > 500, 255, 0)
for mode in ["minmax", "percentile", "zscale", "zscale,log", "minmax,sqrt"]:
    got = ours(flat, mode, "--stretch", mode)
    if got.max() != 0:
        failures.append(f"flat page --stretch {mode}: levels {np.unique(got)}, not all 0")
    got = ours(outlier, mode, "--stretch", mode)
    if not np.array_equal(got, outlier_want):
        failures.append(f"one value and an outlier --stretch {mode}: levels {np.unique(got)} at "
                        f"{np.argwhere(got != outlier_want)[:3].tolist()}")

# -- thumbnails: block means of the stretched page (an exact factor), the
# delivered values without a stretch, and the size of an inexact one.
big = write_fits("sky16-thumb", sky(512, 768), 16)
values = delivered(big)
levels = astropy_levels(values, ZScaleInterval(), "linear")
block = astropy_unrounded(values, ZScaleInterval(), "linear").reshape(64, 8, 96, 8).mean(axis=(1, 3))
check("thumbnail 96 of 768x512 after --stretch zscale", ours(big, "thumb96", "--stretch", "zscale", "--thumbnail", "96"),
      np.floor(block + 0.5), unrounded=block)
raw_block = values.reshape(128, 4, 192, 4).mean(axis=(1, 3))
check("thumbnail 192 of 768x512, 16-bit, no stretch", ours(big, "thumb192", "--thumbnail", "192"),
      np.floor(raw_block + 0.5), unrounded=raw_block)
odd = ours(big, "thumb100", "--stretch", "zscale", "--thumbnail", "100")
if odd.shape != (67, 100):
    failures.append(f"thumbnail 100 of 768x512: {odd.shape[1]} x {odd.shape[0]}, not 100 x 67")
elif abs(odd.mean() - levels.mean()) > 1:
    failures.append(f"thumbnail 100 of 768x512: mean level {odd.mean():.2f}, page {levels.mean():.2f}")
# A star of one pixel survives a 32-fold reduction as one brighter pixel.
star_values = np.full((256, 256), 1000)
star_values[100, 200] = 60000
star16 = ours(write_fits("star16", star_values, 16), "thumb8-16", "--thumbnail", "8")
want16 = np.full((8, 8), 1000)
want16[100 // 32, 200 // 32] = round(1000 + 59000 / 1024)
check("one-pixel star in a 32-fold 16-bit thumbnail", star16, want16)

# -- refusals
src = os.path.join(WORK, "picture.pgm")
run("convert", pages["gradient8"], src)
for args in [["--stretch", "zscale"], ["--thumbnail", "64"]]:
    r = run("convert", src, os.path.join(WORK, "back.fits"), *args, expect=2)
    if "FITS output" not in r.stderr:
        failures.append(f"picture to FITS with {' '.join(args)}: message {r.stderr!r} does not say why")
for args in [["--stretch", "zscale", "--clip", "1,99"], ["--stretch", "bright"], ["--stretch", "percentile", "--clip", "9,2"],
             ["--stretch", "none,log"], ["--thumbnail", "0"]]:
    r = run("convert", pages["gradient8"], os.path.join(WORK, "x.png"), *args, expect=2)
    if not r.stderr.strip():
        failures.append(f"{' '.join(args)}: refused without a message")

oracle_run.finish(failures, WORK)
print("every stretch and thumbnail agrees with astropy")
