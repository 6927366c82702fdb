"""The pictures of FITS pages' physical values (tools/PhysicalStretch) against
astropy's visualization on the same physical arrays.

Every page is written here, header and big-endian data, with the BITPIX,
BSCALE, BZERO and BLANK of its case; astropy reads it back twice: its own
scaled data, which must be our physical values to float32 precision (the
reading of the cards is astropy's as much as ours), and the stored values,
from which the physical array is computed in float64 with BLANK as NaN.
That array goes to astropy's intervals; for every interval and transfer
function, physical_picture's grey levels must lie within one of astropy's
(interval, stretch, x 255, rounded) on every pixel that is not blank, its
blanks must be exactly the pixels that are NaN or infinite, their grey 0,
and its zscale and percentile limits must be astropy's to a relative 1e-12
(minmax exactly).

Usage: physical_vs_astropy.py PHYSICAL_PICTURE WORKDIR. Each run works in a
folder of its own under WORKDIR, removed when every check passed and kept,
with its name printed, when one failed. Exits 77 (skipped) when astropy or
numpy is missing.
"""
import os
import subprocess
import sys

try:
    import numpy as np
    from astropy.io import fits
    from astropy.visualization import (AsinhStretch, AsymmetricPercentileInterval, LinearStretch, LogStretch,
                                       MinMaxInterval, SqrtStretch, ZScaleInterval)
except ImportError as e:
    print(f"SKIP: astropy and numpy (python3-astropy, python3-numpy) are needed: {e}")
    sys.exit(77)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import oracle_run  # noqa: E402
from pgm import read_pgm  # noqa: E402

PROGRAM = sys.argv[1]
WORK = oracle_run.run_folder(sys.argv[2])
failures = []

TRANSFERS = {"linear": LinearStretch(), "sqrt": SqrtStretch(), "log": LogStretch(1000), "asinh": AsinhStretch(0.1)}
INTERVALS = {
    "minmax": ([], MinMaxInterval()),
    "percentile": ([], AsymmetricPercentileInterval(0.5, 99.5)),
    "percentile-5-90": (["--clip", "5,90"], AsymmetricPercentileInterval(5, 90)),
    "zscale": ([], ZScaleInterval()),
}
LIMITS_RTOL = 1e-12
PIXELS_SHOWN = 8
STORED = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}


def write_page(name, bitpix, stored, cards):
    """A single-image file of `stored` (height x width, or planes x height x
    width) with `cards` (keyword, value text) after the axes."""
    axes = stored.shape[::-1]
    lines = [("SIMPLE", "T"), ("BITPIX", str(bitpix)), ("NAXIS", str(len(axes)))]
    lines += [(f"NAXIS{i + 1}", str(n)) for i, n in enumerate(axes)]
    lines += cards
    header = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in lines) + "END".ljust(80)
    header = header.ljust(-(-len(header) // 2880) * 2880)
    data = np.ascontiguousarray(stored).astype(STORED[bitpix]).tobytes()
    data += b"\0" * (-len(data) % 2880)
    path = os.path.join(WORK, name + ".fits")
    with open(path, "wb") as f:
        f.write(header.encode("ascii") + data)
    return path


def physical_of(path, plane=None):
    """The physical values in float64, BLANK as NaN, from the stored values
    astropy reads; and astropy's own scaled data of the same plane."""
    with fits.open(path, do_not_scale_image_data=True) as f:
        h = f[0].header
        stored = f[0].data.copy()
    scale, zero = float(h.get("BSCALE", 1.0)), float(h.get("BZERO", 0.0))
    values = stored.astype(np.float64) * scale + zero
    if h["BITPIX"] > 0 and "BLANK" in h:
        values[stored == h["BLANK"]] = np.nan
    with fits.open(path) as f:
        scaled = np.asarray(f[0].data, dtype=np.float64)
    if plane is not None:
        values, scaled = values[plane], scaled[plane]
    return values, scaled


def ours(path, tag, *options):
    grey = os.path.join(WORK, f"{os.path.basename(path)}.{tag}.pgm")
    mask = os.path.join(WORK, f"{os.path.basename(path)}.{tag}.mask.pgm")
    try:
        r = subprocess.run([PROGRAM, path, grey, mask, *options], capture_output=True, text=True,
                           timeout=oracle_run.RUN_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"physical_picture {path} {' '.join(options)} did not end within {oracle_run.RUN_SECONDS} s")
    if r.returncode != 0:
        raise AssertionError(f"physical_picture {path} {' '.join(options)} exited {r.returncode}: {r.stderr}")
    report = dict(line.split(" ", 1) for line in r.stdout.splitlines())
    low, high = map(float, report["limits"].split())
    # Pictures are top-down; file order has the file's first row first.
    return (np.flipud(read_pgm(grey)), np.flipud(read_pgm(mask)) == 0, (low, high), int(report["channels"]))


def astropy_unrounded(values, limits, transfer):
    vmin, vmax = limits
    with np.errstate(divide="ignore", invalid="ignore"):
        x = np.clip((values - vmin) / (vmax - vmin), 0.0, 1.0)
    return TRANSFERS[transfer](x, clip=True) * 255


def check_levels(label, got, want, unrounded, values):
    bad = np.argwhere(np.abs(got - want) > 1)
    if len(bad) == 0:
        return
    diff = np.abs(got - want)
    worst = bad[np.argsort(-diff[tuple(bad.T)], kind="stable")][:PIXELS_SHOWN]
    lines = [f"{label}: {len(bad)} of {got.size} levels differ from astropy's by more than 1"]
    for y, x in worst:
        lines.append(f"    file row {y}, column {x}: value {values[y, x]!r}, ours {got[y, x]}, "
                     f"astropy {want[y, x]} ({unrounded[y, x]:.6f} before rounding)")
    failures.append("\n".join(lines))


def limits_agree(ours_, theirs, exact):
    if exact:
        return ours_ == tuple(theirs)
    scale = max(abs(theirs[0]), abs(theirs[1]), abs(theirs[1] - theirs[0]))
    return all(abs(a - b) <= LIMITS_RTOL * scale for a, b in zip(ours_, theirs))


def check_page(name, path, plane=None):
    options = [] if plane is None else ["--plane", str(plane)]
    values, scaled = physical_of(path, plane)
    blank = ~np.isfinite(values)
    # astropy's reading of the cards is ours: its scaled data are the same
    # values, to the float32 it may scale into.
    differ = ~blank & ~np.isclose(scaled, values, rtol=1e-6, atol=0)
    if differ.any():
        failures.append(f"{name}: astropy's scaled data differ from BSCALE x stored + BZERO at "
                        f"{np.argwhere(differ)[:3].tolist()}")
    finite = values[~blank]
    for iname, (clip, interval) in INTERVALS.items():
        theirs = interval.get_limits(values) if finite.size else None
        for transfer in TRANSFERS:
            mode = iname.split("-")[0] + ("" if transfer == "linear" else "," + transfer)
            label = f"{name} --stretch {mode} {' '.join(clip)}".rstrip()
            got, got_blank, limits, channels = ours(path, f"{iname}-{transfer}", "--stretch", mode, *clip, *options)
            if not np.array_equal(got_blank, blank):
                failures.append(f"{label}: blanks at {np.argwhere(got_blank != blank)[:3].tolist()} differ")
            if channels != (2 if blank.any() else 1):
                failures.append(f"{label}: {channels} channels with {blank.sum()} blanks")
            if got[blank].any():
                failures.append(f"{label}: blanks are not black")
            if theirs is None:
                if limits != (0.0, 0.0):
                    failures.append(f"{label}: an all-blank page has limits {limits}")
                continue
            if not limits_agree(limits, theirs, exact=iname == "minmax"):
                failures.append(f"{label}: limits {limits!r}, astropy's {tuple(map(float, theirs))!r}")
            if theirs[1] == theirs[0]:
                # An empty interval: values up to it black, above it white.
                want = np.where(values > theirs[1], 255, 0)
                unrounded = want.astype(np.float64)
            else:
                unrounded = astropy_unrounded(values, theirs, transfer)
                want = np.floor(unrounded + 0.5)
            check_levels(label, np.where(blank, 0, got), np.where(blank, 0, want), unrounded, values)
    # Without a stretch: the values from the least to the greatest on 16 bits.
    got, got_blank, limits, _ = ours(path, "none", *options)
    if not np.array_equal(got_blank, blank):
        failures.append(f"{name} without a stretch: blanks differ")
    if finite.size:
        low, high = finite.min(), finite.max()
        if limits != (low, high):
            failures.append(f"{name} without a stretch: limits {limits}, values {low!r}..{high!r}")
        want = np.floor((values - low) / (high - low) * 65535 + 0.5) if high > low else np.zeros(values.shape)
        off = np.abs(np.where(blank, 0, got) - np.where(blank, 0, want)) > 1
        if off.any():
            y, x = np.argwhere(off)[0]
            failures.append(f"{name} without a stretch: {off.sum()} levels off, e.g. value {values[y, x]!r}: "
                            f"ours {got[y, x]}, want {want[y, x]}")
    elif got.any():
        failures.append(f"{name} without a stretch: an all-blank page is not black")


rng = np.random.default_rng(20270101)


def sky(height, width, level=1000.0, noise=30.0):
    """Noise about `level` with a gradient and a few bright stars."""
    page = level + 0.02 * noise * np.arange(width)[None, :] + rng.normal(0, noise, (height, width))
    for _ in range(max(3, height * width // 3000)):
        cy, cx = rng.integers(0, height), rng.integers(0, width)
        page[cy, cx] += rng.uniform(10, 300) * noise
    return page


def sprinkle(page, share, value):
    page = page.copy()
    page.flat[rng.choice(page.size, max(1, int(page.size * share)), replace=False)] = value
    return page


# Each case: its stored values and cards, physical values from about -1e5 to
# 1e15; small pages are sampled whole by zscale, the larger ones with a stride.
cases = []
stored8 = np.clip(np.rint(sky(90, 130, 120, 20)), 0, 255)
cases.append(("8-bit, BZERO -128, BSCALE 2.5, BLANK 255", 8, sprinkle(stored8, 0.01, 255),
              [("BSCALE", "2.5"), ("BZERO", "-128"), ("BLANK", "255")]))
stored16 = np.clip(np.rint(sky(300, 420) * 3 - 3000), -32767, 32767)
cases.append(("16-bit, BSCALE 0.01, BZERO 1000, BLANK", 16, sprinkle(stored16, 0.02, -32768),
              [("BSCALE", "0.01"), ("BZERO", "1000"), ("BLANK", "-32768")]))
cases.append(("16-bit, negative BSCALE", 16, stored16, [("BSCALE", "-1.5D0"), ("BZERO", "7")]))
cases.append(("16-bit, unsigned by BZERO", 16, np.clip(np.rint(sky(23, 37, 20000, 3000)), 0, 65535) - 32768,
              [("BZERO", "32768")]))
stored32 = np.rint(sky(200, 310, 1e6, 5e4))
cases.append(("32-bit, BSCALE 1E-3, BZERO 5, BLANK", 32, sprinkle(stored32, 0.005, -2147483648),
              [("BSCALE", "1.0E-3"), ("BZERO", "5.0"), ("BLANK", "-2147483648")]))
cases.append(("32-bit, negative BSCALE", 32, stored32, [("BSCALE", "-2.0E-2")]))
stored64 = np.rint(sky(150, 200, 1e15, 1e12)).astype(np.int64)
cases.append(("64-bit, BSCALE 0.5, BZERO -1E15, BLANK", 64, sprinkle(stored64, 0.01, -9223372036854775808),
              [("BSCALE", "0.5"), ("BZERO", "-1.0D15"), ("BLANK", "-9223372036854775808")]))
float32 = sprinkle(sprinkle(sprinkle(sky(260, 380).astype(np.float32), 0.01, np.nan), 0.001, np.inf), 0.001, -np.inf)
cases.append(("float, NaN and infinities, BSCALE 2, BZERO -1", -32, float32, [("BSCALE", "2.0"), ("BZERO", "-1.0")]))
cases.append(("double, NaN, negative BSCALE", -64, sprinkle(sky(210, 170, 1e-3, 1e-5), 0.03, np.nan),
              [("BSCALE", "-5.0D-1"), ("BZERO", "1.0D-3")]))
cases.append(("float, all NaN", -32, np.full((40, 30), np.nan, np.float32), []))
cases.append(("float, constant with NaN", -32, sprinkle(np.full((40, 30), 3.25, np.float32), 0.1, np.nan), []))
# Large enough that a percentile is selected digit by digit (over 2^20
# values) and zscale's sample crosses the parts a pass is cut into.
large = sprinkle(sky(1100, 1000).astype(np.float32), 0.002, np.nan)
cases.append(("float, 1000 x 1100, NaN", -32, large, []))
for number, (name, bitpix, stored, cards) in enumerate(cases):
    check_page(name, write_page(f"case{number}", bitpix, stored, cards))

# A plane of a cube: the second of three.
cube = np.stack([sky(60, 80, 100 * (k + 1), 5) for k in range(3)]).astype(np.float32)
check_page("float cube, plane 1", write_page("cube", -32, sprinkle(cube, 0.01, np.nan), []), 1)

oracle_run.finish(failures, WORK)
print("every picture of physical values agrees with astropy")
