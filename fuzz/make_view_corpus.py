#!/usr/bin/python3
"""Writes the seed corpus of the view fuzz target.

    /usr/bin/python3 fuzz/make_view_corpus.py fuzz/corpus/view

Small FITS files of every shape a view on physical values meets: each
BITPIX with BSCALE, BZERO and BLANK, floats with NaN and infinities, a
cube of three planes, a cube of two, camera mosaics with BAYERPAT and
offsets, a page shown top row first, a 1-D array and an empty image beside
a picture, and a tile-compressed float image (astropy, where installed).
Headers and data are written here; only the tiled image needs astropy.
"""
import os
import struct
import sys


def card(text):
    return text.ljust(80).encode("ascii")


def value(key, v):
    return card(f"{key:<8}= {v:>20}")


def header(first, bitpix, axes, extra=()):
    cards = [first, value("BITPIX", bitpix), value("NAXIS", len(axes))]
    cards += [value(f"NAXIS{i + 1}", n) for i, n in enumerate(axes)]
    cards += [value(k, v) for k, v in extra]
    data = b"".join(cards) + card("END")
    return data + b" " * (-len(data) % 2880)


FORMATS = {8: "B", 16: "h", 32: "i", 64: "q", -32: "f", -64: "d"}


def data(bitpix, values):
    out = struct.pack(">" + FORMATS[bitpix] * len(values), *values)
    return out + b"\0" * (-len(out) % 2880)


def image(bitpix, axes, values, extra=(), primary=True):
    first = value("SIMPLE", "T") if primary else card("XTENSION= 'IMAGE   '")
    if not primary:
        extra = [("PCOUNT", 0), ("GCOUNT", 1)] + list(extra)
    return header(first, bitpix, axes, extra) + data(bitpix, values)


def ramp(n, scale=1.0, offset=0.0, kind=float):
    return [kind(offset + scale * i) for i in range(n)]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    nan, inf = float("nan"), float("inf")
    w, h = 6, 5
    files = {
        "u8-scaled.fits": image(8, [w, h], ramp(w * h, 7, 0, int)[:w * h], [("BSCALE", "2.5"), ("BZERO", "-3"),
                                                                              ("BLANK", 21)]),
        "i16-negative-scale.fits": image(16, [w, h], ramp(w * h, 300, -4000, int), [("BSCALE", "-1.5D0")]),
        "i32-blank.fits": image(32, [w, h], ramp(w * h, 70000, -1000000, int), [("BLANK", -1000000)]),
        "i64.fits": image(64, [w, h], ramp(w * h, 1 << 40, -(1 << 50), int), [("BZERO", "1.0E15")]),
        "f32-blanks.fits": image(-32, [w, h], [nan, inf, -inf] + ramp(w * h - 3, 0.25, 100)),
        "f64-all-nan.fits": image(-64, [w, h], [nan] * (w * h)),
        "cube3.fits": image(16, [w, h, 3], ramp(w * h * 3, 100, -1500, int), [("BZERO", "32768")]),
        "cube3-nan.fits": image(-32, [w, h, 3], [nan] + ramp(w * h * 3 - 1, 0.01, 0)),
        "cube2.fits": image(8, [w, h, 2], ramp(w * h * 2, 3, 0, int)),
        "bayer.fits": image(16, [w, h], ramp(w * h, 900, -10000, int), [("BAYERPAT", "'GRBG'"),
                                                                         ("XBAYROFF", 1), ("YBAYROFF", 0)]),
        "bayer-top-down.fits": image(8, [w, h], ramp(w * h, 5, 0, int), [("BAYERPAT", "'RGGB'"),
                                                                          ("ROWORDER", "'TOP-DOWN'")]),
        "top-down-float.fits": image(-32, [w, h], ramp(w * h, -1.0, 3), [("ROWORDER", "'TOP-DOWN'")]),
        "one-d-and-picture.fits": image(16, [12], ramp(12, 1, 0, int), [("EXTEND", "T")]) +
        image(-32, [w, h], ramp(w * h, 0.5, 0), primary=False) +
        image(8, [w, 0], [], primary=False),
    }
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
    try:
        import numpy as np
        from astropy.io import fits
    except ImportError:
        print("astropy is not installed: no tile-compressed seed")
        return
    sky = np.linspace(0, 1, 32 * 24, dtype=np.float32).reshape(24, 32)
    sky[3, 4] = np.nan
    for method in (1, 2, -1):
        hdu = fits.CompImageHDU(sky, compression_type="RICE_1", quantize_method=method, tile_shape=(8, 16))
        fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(os.path.join(folder, f"tiled-float-q{method}.fits"),
                                                       overwrite=True)


if __name__ == "__main__":
    main(sys.argv[1])
