#!/usr/bin/python3
"""Writes the seed corpus of the archive fuzz target.

    /usr/bin/python3 fuzz/make_archive_corpus.py fuzz/corpus/archive

Small FITS files of the shapes archives ship (images behind an empty
primary, a table between them, a ZIMAGE table), each also compressed whole
with gzip, bzip2 and xz, and broken compressed files: truncated, corrupt,
in two gzip members. Uses only the standard library.
"""
import bz2
import gzip
import lzma
import os
import sys


def card(text):
    return text.ljust(80).encode("ascii")


def value(key, v):
    return card(f"{key:<8}= {v:>20}")


def header(cards):
    data = b"".join(cards) + card("END")
    return data + b" " * (-len(data) % 2880)


def data(body):
    return body + b"\0" * (-len(body) % 2880)


def image(bitpix, width, height, primary=False):
    first = value("SIMPLE", "T") if primary else card("XTENSION= 'IMAGE   '")
    cards = [first, value("BITPIX", bitpix), value("NAXIS", 2), value("NAXIS1", width), value("NAXIS2", height)]
    if not primary:
        cards += [value("PCOUNT", 0), value("GCOUNT", 1)]
    samples = bytes((i * 37) % 256 for i in range(width * height * abs(bitpix) // 8))
    return header(cards) + data(samples)


EMPTY = header([value("SIMPLE", "T"), value("BITPIX", 8), value("NAXIS", 0), value("EXTEND", "T")])
TABLE = header([card("XTENSION= 'BINTABLE'"), value("BITPIX", 8), value("NAXIS", 2), value("NAXIS1", 4),
                value("NAXIS2", 2), value("PCOUNT", 0), value("GCOUNT", 1), value("TFIELDS", 1),
                card("TFORM1  = '4B      '")]) + data(b"\1\2\3\4\5\6\7\10")
ZIMAGE = header([card("XTENSION= 'BINTABLE'"), value("BITPIX", 8), value("NAXIS", 2), value("NAXIS1", 8),
                 value("NAXIS2", 1), value("PCOUNT", 0), value("GCOUNT", 1), value("TFIELDS", 1),
                 card("TFORM1  = '1PB(0)  '"), value("ZIMAGE", "T"), value("ZBITPIX", 16), value("ZNAXIS", 2),
                 value("ZNAXIS1", 4), value("ZNAXIS2", 3), card("EXTNAME = 'SCI     '")]) + data(b"\0" * 8)

files = {
    "plain": image(16, 5, 3, primary=True),
    "mef": EMPTY + image(8, 4, 3) + TABLE + image(16, 2, 2) + image(32, 3, 1),
    "zimage": EMPTY + ZIMAGE,
    "primary-then-zimage": image(8, 3, 2, primary=True) + ZIMAGE,
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, body in files.items():
    with open(os.path.join(out, name + ".fits"), "wb") as f:
        f.write(body)
    for suffix, pack in (("gz", lambda b: gzip.compress(b, mtime=0)), ("bz2", bz2.compress),
                         ("xz", lzma.compress)):
        with open(os.path.join(out, f"{name}.fits.{suffix}"), "wb") as f:
            f.write(pack(body))

mef = files["mef"]
broken = {
    "two-members.fits.gz": gzip.compress(mef[:5000], mtime=0) + gzip.compress(mef[5000:], mtime=0),
    "truncated.fits.gz": gzip.compress(mef, mtime=0)[:200],
    "truncated.fits.bz2": bz2.compress(mef)[:200],
    "truncated.fits.xz": lzma.compress(mef)[:200],
    "trailing.fits.gz": gzip.compress(mef, mtime=0) + b"garbage",
}
corrupt = bytearray(gzip.compress(mef, mtime=0))
corrupt[len(corrupt) // 2] ^= 0xFF
broken["corrupt.fits.gz"] = bytes(corrupt)
for name, body in broken.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
