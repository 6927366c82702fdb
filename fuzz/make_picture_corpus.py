#!/usr/bin/python3
"""Writes the seed corpus of the picture readers' fuzz target.

    /usr/bin/python3 fuzz/make_picture_corpus.py fuzz/corpus/picture

Valid PNG, PGM, PPM and PAM pictures of every layout the readers handle,
and broken ones: truncated, lying about their size, bad checksums, plain
netpbm, comments in odd places. Uses only the standard library.
"""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, depth, colour, raw, interlace=0, extra=b"", compressed=None):
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    idat = zlib.compress(raw, 9) if compressed is None else compressed
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


def rows(width, height, bytes_per_pixel, filter_type=0):
    out = b""
    for y in range(height):
        out += bytes([filter_type]) + bytes((x * 37 + y * 11) % 256 for x in range(width * bytes_per_pixel))
    return out


def packed_rows(width, height, bits):
    row_bytes = (width * bits + 7) // 8
    return b"".join(bytes([0]) + bytes((y * 3 + i) % 256 for i in range(row_bytes)) for y in range(height))


def adam7_rows(width, height, bytes_per_pixel):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    out = b""
    for x0, y0, dx, dy in passes:
        pass_width = (width - x0 + dx - 1) // dx if width > x0 else 0
        pass_height = (height - y0 + dy - 1) // dy if height > y0 else 0
        if pass_width and pass_height:
            out += rows(pass_width, pass_height, bytes_per_pixel)
    return out


def seeds():
    grey = png(4, 3, 8, 0, rows(4, 3, 1))
    yield "png-grey8", grey
    yield "png-grey16", png(3, 2, 16, 0, rows(3, 2, 2))
    yield "png-rgb8-filters", png(5, 5, 8, 2, b"".join(rows(5, 1, 3, f) for f in range(5)))
    yield "png-rgb16", png(2, 2, 16, 2, rows(2, 2, 6))
    yield "png-grey-alpha8", png(3, 3, 8, 4, rows(3, 3, 2))
    yield "png-rgba16", png(2, 3, 16, 6, rows(2, 3, 8))
    yield "png-grey1", png(9, 2, 1, 0, packed_rows(9, 2, 1))
    yield "png-palette2", png(7, 3, 2, 3, packed_rows(7, 3, 2),
                              extra=chunk(b"PLTE", bytes(range(12))))
    yield "png-interlaced-rgb8", png(9, 9, 8, 2, adam7_rows(9, 9, 3), interlace=1)
    yield "png-truncated", grey[: len(grey) - 20]
    bad_crc = bytearray(grey)
    bad_crc[29] ^= 0xFF
    yield "png-bad-crc", bytes(bad_crc)
    yield "png-declares-too-much", png(26000, 26000, 16, 2, b"", compressed=zlib.compress(b""))
    yield "png-short-data", png(64, 64, 8, 0, rows(64, 3, 1))
    yield "png-zero-width", png(0, 4, 8, 0, b"")
    yield "pgm-255", b"P5\n4 3\n255\n" + bytes(range(12))
    yield "pgm-65535", b"P5 2 2 65535\n" + bytes(range(8))
    yield "pgm-maxval-1000", b"P5 3 1 1000\n" + b"\x03\xe8\x01\xf4\x00\x00"
    yield "pgm-glued-comment", b"P5 4 3#c\n255\n" + bytes(12)
    yield "pgm-comments", b"P5\n# one\n2 # two\n#three\n2\n255\n\x01\x02\x03\x04"
    yield "pgm-truncated", b"P5 4 4 255\n\x01\x02"
    yield "pgm-huge", b"P5 40000 40000 65535\n0123456789"
    yield "pgm-no-space-after-maxval", b"P5 1 1 255"
    yield "ppm-255", b"P6 2 2 255\n" + bytes(range(12))
    yield "ppm-16", b"P6 1 2 300\n" + bytes(range(12))
    yield "pam-grey-alpha", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" + bytes(8)
    yield "pam-rgba16", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n" + bytes(range(8))
    yield "pam-no-endhdr", b"P7\nWIDTH 1\nHEIGHT 1\n"
    yield "pam-unknown-line", b"P7\nWIDTH 1\nCOLOUR 3\nENDHDR\n"
    yield "plain-pgm", b"P2 2 1 255\n1 2\n"
    yield "not-a-picture", b"SIMPLE  =                    T"


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "picture")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
