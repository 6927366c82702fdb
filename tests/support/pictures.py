"""The test scripts' reader of the pictures the program writes: binary PGM,
PPM and PAM, and PNG (through png_check's chunk reader and unfilter, so that
no imaging library is needed)."""

import struct
import zlib

import numpy as np

from png_check import chunks, unfilter
from pgm import read_pgm


def _fields(data, count):
    """The first `count` whitespace-separated fields of a PNM header and the
    position of the byte after the single whitespace that ends the last."""
    fields, pos = [], 0
    while len(fields) < count:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        if pos == len(data):
            raise ValueError(f"the header ends after {len(data)} bytes")
        fields.append(data[start:pos])
    return fields, pos + 1


def _samples(data, pos, width, height, channels, maxval, path):
    dtype = ">u2" if maxval > 255 else "u1"
    samples = np.frombuffer(data[pos:], dtype=dtype)
    count = width * height * channels
    if samples.size < count:
        raise ValueError(f"{path}: {samples.size} samples for {width} x {height} x {channels}")
    return samples[:count].reshape(height, width, channels).astype(np.int64)


def read_picture(path):
    """A picture as (samples, maxval, kind): samples a height x width x
    channels array of int64, top row first, channels in the file's order
    (grey or red, green, blue, then alpha when there is one); kind "pgm",
    "ppm", "pam" or "png"."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"P5":
        samples = read_pgm(path)
        fields, _ = _fields(data, 4)
        return samples[:, :, None], int(fields[3]), "pgm"
    if data[:2] == b"P6":
        fields, pos = _fields(data, 4)
        width, height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
        return _samples(data, pos, width, height, 3, maxval, path), maxval, "ppm"
    if data[:3] == b"P7\n":
        end = data.index(b"ENDHDR\n")
        header = dict(line.split(" ", 1) for line in data[3:end].decode("ascii").splitlines() if line)
        width, height = int(header["WIDTH"]), int(header["HEIGHT"])
        channels, maxval = int(header["DEPTH"]), int(header["MAXVAL"])
        want = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}[channels]
        if header.get("TUPLTYPE") != want:
            raise ValueError(f"{path}: TUPLTYPE {header.get('TUPLTYPE')} for DEPTH {channels}")
        return _samples(data, end + 7, width, height, channels, maxval, path), maxval, "pam"
    seen = list(chunks(data))
    if not seen or seen[0][0] != b"IHDR" or seen[-1][0] != b"IEND":
        raise ValueError(f"{path}: not a PNG whose IHDR comes first and IEND last")
    width, height, bits, colour, _, _, interlace = struct.unpack(">IIBBBBB", seen[0][1])
    if interlace != 0 or bits not in (8, 16) or colour not in (0, 2, 4, 6):
        raise ValueError(f"{path}: a PNG of {bits} bits, colour type {colour}, interlace {interlace}")
    channels = {0: 1, 4: 2, 2: 3, 6: 4}[colour]
    stream = zlib.decompress(b"".join(body for kind, body in seen if kind == b"IDAT"))
    pixels = unfilter(stream, width, height, channels * bits // 8)
    maxval = (1 << bits) - 1
    return _samples(pixels, 0, width, height, channels, maxval, path), maxval, "png"
