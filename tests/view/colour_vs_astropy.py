"""The colour pictures and the row order of `fitsfilter convert` against
astropy and numpy on the same pages.

- Cubes of three planes: the colour picture's channels are astropy's
  planes through the finite range (16 bits, one range for the cube), or
  through astropy's interval and stretch, on the whole cube (linked) or on
  each plane (separate), within one grey level; a pixel blank in any plane
  is blank in all (samples 0, alpha 0); --plane N is plane N in grey; PGM
  is refused.
- Camera mosaics: a known colour picture (a smooth gradient with coloured
  discs and a bar whose channels step together) is sampled through the
  filter pattern that BAYERPAT, XBAYROFF, YBAYROFF and ROWORDER describe,
  stored as those cards say, and the demosaiced conversion must match the
  picture within the tolerances below, with a smaller error at the shapes'
  edges than bilinear interpolation of the same mosaic (computed here).
  --debayer none gives the grey mosaic, --debayer PATTERN demosaics with
  that pattern at the first stored pixel whatever the cards say.
- Row order: a page with ROWORDER = 'TOP-DOWN' is shown with the file's
  first row at the top, with and without a stretch, streamed (PGM) or
  loaded (PNG); with --as-is it stays bottom-up.

Usage: colour_vs_astropy.py FITSFILTER WORKDIR. Each run works in a folder
of its own under WORKDIR, removed when every check passed and kept, with
its name printed, when one failed. Exits 77 (skipped) when astropy or numpy
is missing.
"""
import os
import sys

try:
    import numpy as np
    from astropy.io import fits
    from astropy.visualization import LinearStretch, MinMaxInterval, SqrtStretch, ZScaleInterval
except ImportError as e:
    print(f"SKIP: astropy and numpy (python3-astropy, python3-numpy) are needed: {e}")
    sys.exit(77)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import oracle_run  # noqa: E402
from pictures import read_picture  # noqa: E402

TOOL = sys.argv[1]
WORK = oracle_run.run_folder(sys.argv[2])
failures = []

PIXELS_SHOWN = 8


def run(*args, expect=0):
    return oracle_run.run(TOOL, *args, expect=expect)


def write_fits(name, data, cards=()):
    """`data` as astropy writes it (uint16 as int16 with BZERO 32768), with
    `cards` added to the header."""
    path = os.path.join(WORK, name + ".fits")
    hdu = fits.PrimaryHDU(data)
    for keyword, value in cards:
        hdu.header[keyword] = value
    hdu.writeto(path, overwrite=True)
    return path


def convert(path, out, *options):
    """The picture `fitsfilter convert` makes of `path`, written to the file
    `out` in WORK (its extension says the format): (samples, maxval, kind),
    the samples height x width x channels, top row first."""
    target = os.path.join(WORK, out)
    run("convert", path, target, *options)
    return read_picture(target)


def check(label, got, want, tolerance=0, mask=None):
    """Every sample of `got` within `tolerance` of `want` (where `mask`, if
    given, is true); a failure lists the worst samples."""
    if got.shape != want.shape:
        failures.append(f"{label}: shape {got.shape}, expected {want.shape}")
        return
    diff = np.abs(got.astype(np.float64) - want)
    if mask is not None:
        diff = np.where(mask if mask.ndim == diff.ndim else mask[..., None], diff, 0)
    bad = np.argwhere(diff > tolerance)
    if len(bad) == 0:
        return
    worst = bad[np.argsort(-diff[tuple(bad.T)], kind="stable")][:PIXELS_SHOWN]
    lines = [f"{label}: {len(bad)} of {got.size} samples differ by more than {tolerance}"]
    for at in worst:
        where = f"row {at[0]}, column {at[1]}" + (f", channel {at[2]}" if len(at) > 2 else "")
        lines.append(f"    {where}: ours {got[tuple(at)]}, expected {want[tuple(at)]:.3f}")
    failures.append("\n".join(lines))


def expect_kind(label, picture, kind, channels, maxval):
    samples, got_maxval, got_kind = picture
    if (got_kind, samples.shape[2], got_maxval) != (kind, channels, maxval):
        failures.append(f"{label}: a {got_kind} of {samples.shape[2]} channels, maxval {got_maxval}; "
                        f"expected a {kind} of {channels}, maxval {maxval}")


def refused(label, path, out, *options, says):
    """The conversion exits 2 with a message containing `says`, leaving no
    output."""
    target = os.path.join(WORK, out)
    r = run("convert", path, target, *options, expect=2)
    if says not in r.stderr:
        failures.append(f"{label}: message {r.stderr.strip()!r} does not say {says!r}")
    if os.path.exists(target):
        failures.append(f"{label}: {out} was written all the same")


def finite_range(values, low, high):
    """The 16-bit picture of `values` without a stretch: round((v - low) /
    (high - low) x 65535), 0 for a blank."""
    with np.errstate(invalid="ignore"):
        levels = np.floor((values - low) / (high - low) * 65535.0 + 0.5)
    return np.where(np.isfinite(values), levels, 0)


def stretched(values, limits, transfer):
    """astropy's ImageNormalize(interval, stretch, clip=True) x 255, rounded;
    0 for a blank."""
    low, high = limits
    with np.errstate(invalid="ignore"):
        x = np.clip((values - low) / (high - low), 0.0, 1.0)
        levels = np.floor(transfer(x, clip=True) * 255 + 0.5)
    return np.where(np.isfinite(values), levels, 0)


def shown(data):
    """A bottom-up page's planes as a top-down picture (height x width x
    planes): the file's last row first."""
    return np.moveaxis(np.asarray(data, dtype=np.float64), 0, -1)[::-1]


rng = np.random.default_rng(20261226)

# ---- Colour cubes -------------------------------------------------------------

# Wider than high, so that a turned or flipped picture shows; each plane
# with a range of its own, so that a linked stretch differs from separate
# ones.
HEIGHT, WIDTH = 29, 41
y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
planes16 = np.stack([2000 + 400 * x + rng.integers(0, 300, (HEIGHT, WIDTH)),
                     9000 + 1200 * y + rng.integers(0, 900, (HEIGHT, WIDTH)),
                     1000 + rng.integers(0, 400, (HEIGHT, WIDTH))])
planes16[2, 7, 30] = 60000  # a star in blue alone
cube16 = write_fits("cube16", planes16.astype(np.uint16))

planesf = np.stack([-3.5 + 0.1 * x + rng.normal(0, 0.05, (HEIGHT, WIDTH)),
                    10 + 0.5 * y + rng.normal(0, 0.2, (HEIGHT, WIDTH)),
                    rng.normal(0, 1, (HEIGHT, WIDTH))]).astype(np.float32)
for plane, row, column in [(0, 3, 4), (1, 20, 33), (2, 0, 0), (2, 28, 40), (1, 14, 17)]:
    planesf[plane, row, column] = np.nan
planesf[0, 11, 9] = np.inf
planesf[2, 25, 2] = -np.inf
cubef = write_fits("cubef", planesf)
cubef_top_down = write_fits("cubef-top-down", planesf, [("ROWORDER", "TOP-DOWN")])

for name, path in [("uint16 cube", cube16), ("float32 cube", cubef)]:
    data = fits.getdata(path).astype(np.float64)
    picture = shown(data)
    blank = ~np.isfinite(picture).all(axis=2)
    has_blanks = bool(blank.any())
    colours = np.where(blank[..., None], np.nan, picture)

    # Without a stretch: the finite range of the three planes, 16 bits.
    low, high = MinMaxInterval().get_limits(data)
    want = finite_range(colours, low, high)
    pam = convert(path, f"{name}.pam".replace(" ", "-"))
    expect_kind(f"{name} to PAM", pam, "pam", 4 if has_blanks else 3, 65535)
    check(f"{name} to PAM, no stretch (range {low!r}..{high!r})", pam[0][:, :, :3], want)
    if has_blanks:
        check(f"{name} to PAM: alpha", pam[0][:, :, 3], np.where(blank, 0, 65535))
        png = convert(path, "cubef.png")
        expect_kind(f"{name} to PNG", png, "png", 4, 65535)
        check(f"{name} to PNG, no stretch: the PAM's samples", png[0], pam[0])
        ppm = convert(path, "cubef.ppm")
        expect_kind(f"{name} to PPM", ppm, "ppm", 3, 65535)
        check(f"{name} to PPM, no stretch: blanks black", ppm[0], want)

    # Through astropy's interval on the whole cube or on each plane.
    for mode, interval, transfer in [("zscale", ZScaleInterval(), LinearStretch()),
                                     ("minmax,sqrt", MinMaxInterval(), SqrtStretch())]:
        for link in ["linked", "separate"]:
            tag = f"{name} --stretch {mode} --stretch-planes {link}"
            if link == "linked":
                limits = [interval.get_limits(data)] * 3
            else:
                limits = [interval.get_limits(data[c]) for c in range(3)]
            want = np.stack([stretched(colours[:, :, c], limits[c], transfer) for c in range(3)], axis=-1)
            got = convert(path, f"{name}-{mode}-{link}.pam".replace(" ", "-").replace(",", "-"),
                          "--stretch", mode, "--stretch-planes", link)
            expect_kind(tag, got, "pam", 4 if has_blanks else 3, 255)
            check(f"{tag} (astropy's limits {[(float(a), float(b)) for a, b in limits]})",
                  got[0][:, :, :3], want, tolerance=1)
            if has_blanks:
                check(f"{tag}: alpha", got[0][:, :, 3], np.where(blank, 0, 255))
                if mode == "zscale" and link == "linked":
                    png = convert(path, "cubef-zscale.png", "--stretch", mode)
                    expect_kind(f"{tag} to PNG", png, "png", 4, 255)
                    check(f"{tag} to PNG: the PAM's samples", png[0], got[0])

# A cube shown top row first is the same picture the other way up, its
# blanks turned with it.
check("float32 cube with ROWORDER = 'TOP-DOWN': the bottom-up picture turned",
      convert(cubef_top_down, "cubef-top-down.pam")[0], convert(cubef, "cubef.pam")[0][::-1])

# One plane alone: the grey picture of that plane, as a page of one plane
# converts, and as astropy sees it.
plane2f = write_fits("plane2f", planesf[1])
got = convert(cubef, "cubef-plane2.pam", "--plane", "2")
expect_kind("float32 cube --plane 2", got, "pam", 2, 65535)
check("float32 cube --plane 2: the grey picture of plane 2 alone",
      got[0], convert(plane2f, "plane2f.pam")[0])
values = shown(fits.getdata(cubef)[1:2])[:, :, 0]
low, high = MinMaxInterval().get_limits(values)
check("float32 cube --plane 2: plane 2's finite range", got[0][:, :, 0], finite_range(values, low, high))
check("float32 cube --plane 2: alpha", got[0][:, :, 1], np.where(np.isfinite(values), 65535, 0))

plane2 = write_fits("plane2", planes16[1].astype(np.uint16))
got = convert(cube16, "cube16-plane2.pgm", "--plane", "2", "--stretch", "zscale")
check("uint16 cube --plane 2 --stretch zscale: the grey picture of plane 2 alone",
      got[0], convert(plane2, "plane2.pgm", "--stretch", "zscale")[0])
stored = fits.getdata(cube16)[1].astype(np.float64)  # zscale samples in file order
check("uint16 cube --plane 2 --stretch zscale: astropy's zscale of plane 2", got[0][:, :, 0],
      stretched(stored[::-1], ZScaleInterval().get_limits(stored), LinearStretch()), tolerance=1)

refused("uint16 cube --plane 4", cube16, "cube16-plane4.pgm", "--plane", "4", says="plane 4")
refused("float32 cube to PGM", cubef, "cubef.pgm", says="PGM")

# ---- Camera mosaics -----------------------------------------------------------

COLOURS = {"R": 0, "G": 1, "B": 2}


def scene(height, width):
    """A colour picture (top-down, height x width x 3, values about 3000 to
    58000) and the shape each pixel lies in (0 for the background): a smooth
    gradient, red, green and blue kept thousands apart everywhere so that a
    colour taken for another shows, and two discs and a bar with hard edges
    whose channels step together, as the edges of real scenes do."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    picture = np.stack([30000 + 12000 * x / width + 2000 * np.sin(y / 9),
                        18000 + 8000 * y / height + 1500 * np.cos(x / 11),
                        6000 + 3000 * (x + y) / (width + height)], axis=-1)
    shape = np.zeros((height, width), dtype=int)
    bright = (x - 0.31 * width) ** 2 + (y - 0.37 * height) ** 2 < (0.19 * height) ** 2
    dark = (x - 0.7 * width) ** 2 + (y - 0.62 * height) ** 2 < (0.21 * height) ** 2
    bar = (x >= 0.47 * width) & (x < 0.56 * width) & (y >= 0.1 * height) & (y < 0.9 * height) & ~dark
    for inside, step, number in [(bright, [16000, 11000, 7000], 1), (dark, [-9000, -6000, -3000], 2),
                                 (bar, [4000, 9000, 5000], 3)]:
        picture[inside] += step
        shape[inside] = number
    return picture, shape


def pattern_colours(pattern, x, y):
    """The colour index of the pattern's cell at (x, y), for arrays of x and y."""
    cell = np.array([COLOURS[c] for c in pattern]).reshape(2, 2)
    return cell[y % 2, x % 2]


def mosaic_of(picture, pattern, x_offset, y_offset, top_down):
    """The stored mosaic of `picture` (top-down) as a frame with BAYERPAT =
    pattern, XBAYROFF, YBAYROFF and ROWORDER would hold it: stored row r is
    shown row r (TOP-DOWN) or height - 1 - r (bottom-up), and stored pixel
    (x, r) saw the colour of the pattern's cell at (x + XBAYROFF, r +
    YBAYROFF). Returns the stored values and each stored pixel's colour."""
    height, width = picture.shape[:2]
    r, x = np.mgrid[0:height, 0:width]
    colour = pattern_colours(pattern, x + x_offset, r + y_offset)
    row = r if top_down else height - 1 - r
    return np.rint(picture[row, x, colour]).astype(np.uint16), colour


# The weights of bilinear interpolation: at each pixel, the mean of the
# samples of a colour among itself and its 8 neighbours, weighted 4 at
# the centre, 2 beside it, 1 at the corners; the samples of a colour fall
# so that this is the sample itself, the mean of two or of four.
BILINEAR = [(dy, dx, 4 >> (abs(dy) + abs(dx))) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]


def bilinear(grey, colour):
    """Bilinear demosaic of a top-down mosaic (`colour` each pixel's colour
    index), the borders mirrored without repeating the outer rows."""
    height, width = grey.shape
    out = np.empty((height, width, 3))
    for c in range(3):
        seen = np.pad((colour == c).astype(np.float64), 1, mode="reflect")
        values = np.pad(grey.astype(np.float64), 1, mode="reflect") * seen
        total = sum(w * values[1 + dy:1 + dy + height, 1 + dx:1 + dx + width] for dy, dx, w in BILINEAR)
        weight = sum(w * seen[1 + dy:1 + dy + height, 1 + dx:1 + dx + width] for dy, dx, w in BILINEAR)
        out[:, :, c] = total / weight
    return out


def near(shape, reach):
    """The pixels within `reach` (horizontally and vertically) of a pixel of
    another shape."""
    height, width = shape.shape
    padded = np.pad(shape, reach, mode="edge")
    out = np.zeros(shape.shape, dtype=bool)
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            out |= padded[reach + dy:reach + dy + height, reach + dx:reach + dx + width] != shape
    return out


# Tolerances, in parts of the output's full scale. Away from the shapes'
# edges (beyond the 5 x 5 kernels' reach of them) and from the borders, the
# gradient is nearly affine, which both methods reproduce; what is left is
# its curvature and the rounding of the 16-bit mosaic. At the borders the
# mosaic is mirrored, which bends a gradient: an error of about a pixel's
# step. A colour taken for another (a pattern placed wrongly) errs by
# thousands of 16-bit levels everywhere. Both tolerances allow two levels
# more for rounding: of the mosaic to the output's depth, whose errors the
# kernels' weights (their magnitudes add up to at most 2.5) carry on, and
# of the result.
SMOOTH_TOLERANCE = 1e-3
BORDER_TOLERANCE = 1.5e-2
ROUNDING = 2
# At the edges, gradient-corrected interpolation's RMS error must be at
# most this part of bilinear interpolation's.
EDGE_GAIN = 0.85
# What the mosaic cases measured, for the summary: by the output's greatest
# level, the largest errors in levels and the largest ratio of the RMS
# errors at the edges; and every case's two RMS errors.
measured = {}
edge_rms = []


def check_demosaic(label, got, maxval, picture, shape, mosaic, colour, top_down):
    """The demosaiced picture `got` (samples up to `maxval`) against the
    scene, both mapped as the program maps the mosaic (its finite range onto
    0..maxval), and its error at the edges against bilinear's."""
    height, width = shape.shape
    low, high = float(mosaic.min()), float(mosaic.max())
    scale = maxval / (high - low)
    want = (picture - low) * scale
    error = np.abs(got - want)
    border = np.ones((height, width), dtype=bool)
    border[2:-2, 2:-2] = False
    smooth = ~near(shape, 2)
    check(f"{label}: away from the edges and borders", got, want, SMOOTH_TOLERANCE * maxval + ROUNDING,
          smooth & ~border)
    check(f"{label}: at the borders", got, want, BORDER_TOLERANCE * maxval + ROUNDING, smooth & border)
    shown_mosaic = mosaic if top_down else mosaic[::-1]
    shown_colour = colour if top_down else colour[::-1]
    theirs = np.abs(bilinear((shown_mosaic - low) * scale, shown_colour) - want)
    edge = near(shape, 2) & ~border
    ours_rms = float(np.sqrt(np.mean(error[edge] ** 2))) / maxval
    bilinear_rms = float(np.sqrt(np.mean(theirs[edge] ** 2))) / maxval
    if not ours_rms <= EDGE_GAIN * bilinear_rms:
        failures.append(f"{label}: RMS error at the edges {ours_rms:.5f} of full scale, bilinear's "
                        f"{bilinear_rms:.5f}: not below {EDGE_GAIN} of it")
    seen = measured.setdefault(maxval, {"smooth": 0.0, "border": 0.0, "ratio": 0.0})
    seen["smooth"] = max(seen["smooth"], float(error[smooth & ~border].max()))
    seen["border"] = max(seen["border"], float(error[smooth & border].max()))
    seen["ratio"] = max(seen["ratio"], ours_rms / bilinear_rms)
    edge_rms.append((ours_rms, bilinear_rms))


def mosaic_cards(pattern, x_offset, y_offset, top_down):
    cards = [("BAYERPAT", pattern), ("XBAYROFF", x_offset), ("YBAYROFF", y_offset)]
    return cards + [("ROWORDER", "TOP-DOWN" if top_down else "BOTTOM-UP")]


# Every pattern, offset and row order on a page of even height, where the
# row order moves the pattern's rows; a few on one of odd height, where it
# does not, and with offsets whose parity alone counts.
cases = [(48, p, xo, yo, td) for p in ["RGGB", "BGGR", "GRBG", "GBRG"]
         for xo in (0, 1) for yo in (0, 1) for td in (False, True)]
cases += [(47, "RGGB", 1, 0, False), (47, "BGGR", 0, 1, True), (47, "GRBG", 3, 2, False), (47, "GBRG", 2, 3, True)]
for height, pattern, x_offset, y_offset, top_down in cases:
    picture, shape = scene(height, 64)
    mosaic, colour = mosaic_of(picture, pattern, x_offset, y_offset, top_down)
    cards = mosaic_cards(pattern, x_offset, y_offset, top_down)
    label = f"64 x {height} mosaic " + " ".join(f"{k}={v}" for k, v in cards)
    name = f"mosaic-{height}-{pattern}-{x_offset}{y_offset}-{'top-down' if top_down else 'bottom-up'}"
    path = write_fits(name, mosaic, cards)
    got = convert(path, name + ".ppm")
    expect_kind(label, got, "ppm", 3, 65535)
    check_demosaic(label, got[0], 65535, picture, shape, mosaic, colour, top_down)

# The other outputs of one frame: PNG holds the same samples; through a
# stretch, 8 bits; a float32 frame of the same values, the same picture;
# --debayer none, the grey mosaic the filter delivers, turned as ROWORDER
# says; PGM refused.
picture, shape = scene(48, 64)
for pattern, x_offset, y_offset, top_down in [("GRBG", 1, 0, False), ("BGGR", 0, 1, True)]:
    mosaic, colour = mosaic_of(picture, pattern, x_offset, y_offset, top_down)
    cards = mosaic_cards(pattern, x_offset, y_offset, top_down)
    label = "64 x 48 mosaic " + " ".join(f"{k}={v}" for k, v in cards)
    name = f"mosaic-{pattern}-{'top-down' if top_down else 'bottom-up'}"
    path = write_fits(name, mosaic, cards)
    ppm = convert(path, name + ".ppm")
    check(f"{label} to PNG: the PPM's samples", convert(path, name + ".png")[0], ppm[0])
    float_path = write_fits(name + "-float32", mosaic.astype(np.float32), cards)
    check(f"{label} in float32: the uint16 frame's picture", convert(float_path, name + "-float32.ppm")[0], ppm[0])
    got = convert(path, name + "-minmax.ppm", "--stretch", "minmax")
    expect_kind(f"{label} --stretch minmax", got, "ppm", 3, 255)
    check_demosaic(f"{label} --stretch minmax", got[0], 255, picture, shape, mosaic, colour, top_down)
    grey = convert(path, name + "-grey.pgm", "--debayer", "none")
    expect_kind(f"{label} --debayer none", grey, "pgm", 1, 65535)
    check(f"{label} --debayer none: the stored mosaic", grey[0][:, :, 0], mosaic if top_down else mosaic[::-1])
    refused(f"{label} to PGM", path, name + ".pgm", says="PGM")

# --debayer PATTERN: that pattern at the first stored pixel, on a frame
# without BAYERPAT and on one whose cards say otherwise.
for pattern, cards, top_down in [("RGGB", [], False),
                                 ("BGGR", [("BAYERPAT", "GBRG"), ("XBAYROFF", 1), ("YBAYROFF", 1),
                                           ("ROWORDER", "TOP-DOWN")], True)]:
    mosaic, colour = mosaic_of(picture, pattern, 0, 0, top_down)
    label = f"64 x 48 mosaic {pattern} at the first stored pixel, cards {cards} --debayer {pattern}"
    name = f"forced-{pattern}"
    path = write_fits(name, mosaic, cards)
    got = convert(path, name + ".ppm", "--debayer", pattern)
    expect_kind(label, got, "ppm", 3, 65535)
    check_demosaic(label, got[0], 65535, picture, shape, mosaic, colour, top_down)

# ---- Row order ----------------------------------------------------------------

# The filter's pages (8, 16 and 32 bits) and a physical one (float32):
# without a stretch the picture is the page turned, streamed (PGM) or
# loaded (PNG); with --as-is the filter's, bottom-up; through a stretch,
# astropy's levels the same way up.
pages = {
    "uint8": rng.integers(0, 256, (23, 37)).astype(np.uint8),
    "uint16": rng.integers(0, 65536, (23, 37)).astype(np.uint16),
    "int32": rng.integers(-2 ** 31, 2 ** 31 - 1, (23, 37)).astype(np.int32),
    "float32": rng.normal(0, 1, (23, 37)).astype(np.float32),
}
for kind, data in pages.items():
    path = write_fits(f"top-down-{kind}", data, [("ROWORDER", "TOP-DOWN")])
    label = f"{kind} page with ROWORDER = 'TOP-DOWN'"
    values = fits.getdata(path).astype(np.float64)  # the file's first row first
    streamed = convert(path, f"top-down-{kind}.pgm")[0][:, :, 0]
    check(f"{label} to PNG: the PGM's samples", convert(path, f"top-down-{kind}.png")[0][:, :, 0], streamed)
    if kind == "float32":
        check(f"{label}: the finite range, the file's first row at the top", streamed,
              finite_range(values, values.min(), values.max()))
    else:
        as_is = convert(path, f"top-down-{kind}-as-is.pgm", "--as-is")[0][:, :, 0]
        check(f"{label}: the --as-is picture turned", streamed, as_is[::-1])
    if kind in ("uint8", "uint16"):
        # Pages the filter delivers as they are stored.
        check(f"{label}: the file's first row at the top", streamed, values)
        got = convert(path, f"top-down-{kind}-as-is-zscale.pgm", "--as-is", "--stretch", "zscale")[0][:, :, 0]
        check(f"{label} --as-is --stretch zscale: astropy's levels, bottom-up", got,
              stretched(values, ZScaleInterval().get_limits(values), LinearStretch())[::-1], tolerance=1)
    got = convert(path, f"top-down-{kind}-zscale.pgm", "--stretch", "zscale")[0][:, :, 0]
    check(f"{label} --stretch zscale: astropy's levels, the file's first row at the top", got,
          stretched(values, ZScaleInterval().get_limits(values), LinearStretch()), tolerance=1)

oracle_run.finish(failures, WORK)
for maxval, seen in sorted(measured.items()):
    print(f"mosaics to {maxval.bit_length()} bits: largest error away from edges and borders "
          f"{seen['smooth']:.1f} levels "
          f"(tolerance {SMOOTH_TOLERANCE * maxval + ROUNDING:.1f}), at the borders {seen['border']:.1f} "
          f"(tolerance {BORDER_TOLERANCE * maxval + ROUNDING:.1f}); RMS error at the edges at most "
          f"{seen['ratio']:.3f} of bilinear's")
ours, theirs = zip(*edge_rms)
print(f"RMS error at the edges, of full scale: ours {min(ours):.4f}..{max(ours):.4f}, "
      f"bilinear {min(theirs):.4f}..{max(theirs):.4f}")
print("every colour picture and row order agrees with astropy")
