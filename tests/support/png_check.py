"""An independent PNG decoder for the tests: checks every chunk's CRC and the
zlib stream's Adler-32 (Python's zlib verifies it), undoes the filters and
compares the samples with the expected ones.

Usage: png_check.py MANIFEST
Each line of MANIFEST is "PNG RAW WIDTH HEIGHT CHANNELS BITS": RAW holds the
expected rows, top row first, 16-bit samples big-endian. Prints one line per
file, "ok PNG" or "FAIL PNG: reason", and exits 1 if any failed.
"""
import struct
import sys
import zlib


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos = 8
    while pos < len(data):
        if pos + 12 > len(data):
            raise ValueError("a chunk is cut short")
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise ValueError("chunk %r is cut short" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("chunk %r has a wrong CRC" % kind)
        yield kind, body
        pos += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(stream, width, height, bpp):
    n = width * bpp
    if len(stream) != height * (n + 1):
        raise ValueError("image data holds %d bytes, not %d" % (len(stream), height * (n + 1)))
    prior = bytearray(n)
    out = bytearray()
    for y in range(height):
        line = stream[y * (n + 1):(y + 1) * (n + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(n):
            a = row[x - bpp] if x >= bpp else 0
            b = prior[x]
            c = prior[x - bpp] if x >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) >> 1
            elif kind == 4:
                pred = paeth(a, b, c)
            else:
                raise ValueError("row %d has filter type %d" % (y, kind))
            row[x] = (row[x] + pred) & 0xFF
        out += row
        prior = row
    return bytes(out)


def check(png, raw, width, height, channels, bits):
    data = open(png, "rb").read()
    seen = list(chunks(data))
    if not seen or seen[0][0] != b"IHDR" or seen[-1][0] != b"IEND":
        raise ValueError("IHDR must come first and IEND last")
    w, h, depth, colour, comp, filt, inter = struct.unpack(">IIBBBBB", seen[0][1])
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]  # grey, grey+alpha, RGB, RGBA
    expected = (width, height, bits, colour_type, 0, 0, 0)
    if (w, h, depth, colour, comp, filt, inter) != expected:
        raise ValueError("IHDR %r, expected %r" % ((w, h, depth, colour, comp, filt, inter), expected))
    idat = b"".join(body for kind, body in seen if kind == b"IDAT")
    inflater = zlib.decompressobj()
    stream = inflater.decompress(idat)  # raises on a wrong Adler-32
    if not inflater.eof or inflater.unused_data:
        raise ValueError("the zlib stream does not end where the image data does")
    pixels = unfilter(stream, width, height, channels * bits // 8)
    if pixels != open(raw, "rb").read():
        raise ValueError("the samples differ from the picture given")


def main():
    failed = 0
    for line in open(sys.argv[1]):
        if not line.strip():
            continue
        png, raw, width, height, channels, bits = line.split()
        try:
            check(png, raw, int(width), int(height), int(channels), int(bits))
            print("ok", png)
        except (ValueError, zlib.error) as e:
            failed += 1
            print("FAIL %s: %s" % (png, e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
