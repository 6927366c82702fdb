// Writing binary netpbm pictures: PGM (P5), PPM (P6) and PAM (P7), whole
// or row by row at their places (RowWriter).
#include "fitshost/base/Errors.hpp"
#include "fitshost/base/Files.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fitshost::pnm {

namespace {

// The channels a picture of `channels` has in a file of `kind`: PAM keeps
// them all, alpha included; PGM holds grey and PPM colour, neither alpha.
int fileChannels(int channels, FileKind kind) {
    if (kind == FileKind::Pam) return channels;
    return kind == FileKind::Ppm ? 3 : 1;
}

// Builds the text up to the byte where the samples begin, so it ends in exactly one newline. An
// 8-bit grey picture of 640 x 480 gives "P5\n640 480\n255\n", 15 bytes as PGM.
std::string headerFor(int32_t width, int32_t height, int channels, int bits, FileKind kind) {
    const int outChannels = fileChannels(channels, kind);
    const unsigned maxval = bits == 16 ? 65535 : 255;
    if (kind == FileKind::Pam) {
        // Indexed by channel count less one, so the count must already be within 1 to 4;
        // checkLayout sees to that before either caller gets here.
        static const char* const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
               std::to_string(outChannels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
               kTupleTypes[outChannels - 1] + "\nENDHDR\n";
    }
    return std::string(kind == FileKind::Pgm ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
           std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
}

// The index counts samples, not bytes. Two-byte samples are in the machine's own byte order and
// are copied out with memcpy, since a byte pointer need not be aligned for uint16_t.
template <int Bytes>
uint16_t sampleAt(const uint8_t* samples, std::size_t i) {
    if constexpr (Bytes == 1) {
        return samples[i];
    } else {
        uint16_t v;
        std::memcpy(&v, samples + 2 * i, 2);
        return v;
    }
}

// Shifts put the high byte first whatever the machine's byte order: 0x1234 is stored as 0x12,
// 0x34.
template <int Bytes>
void putSample(uint8_t* line, std::size_t i, uint16_t v) {
    if constexpr (Bytes == 1) {
        line[i] = static_cast<uint8_t>(v);
    } else {
        line[2 * i] = static_cast<uint8_t>(v >> 8);
        line[2 * i + 1] = static_cast<uint8_t>(v);
    }
}

// A row whose channels differ from the file's: grey repeated in the three
// colours of PPM, and alpha (the last channel of grey and alpha, or of
// colour and alpha) dropped, a pixel whose alpha is 0 written black.
template <int Bytes>
void convertLine(const uint8_t* samples, std::size_t width, int channels, int outChannels, uint8_t* line) {
    const auto in = static_cast<std::size_t>(channels);
    const auto out = static_cast<std::size_t>(outChannels);
    const bool hasAlpha = channels == 2 || channels == 4;
    const bool grey = channels <= 2;
    for (std::size_t x = 0; x < width; ++x) {
        // Alpha is the pixel's last sample: with 4 channels, pixel 2 has it at index 2 * 4 + 3 =
        // 11. Only an alpha of exactly 0 matters; any other value leaves the colour unscaled.
        const bool transparent = hasAlpha && sampleAt<Bytes>(samples, x * in + in - 1) == 0;
        for (std::size_t o = 0; o < out; ++o) {
            // Grey and alpha of (200, 7) becomes 200, 200, 200 in PPM, while (200, 0) becomes 0,
            // 0, 0.
            const uint16_t v = transparent ? 0 : sampleAt<Bytes>(samples, x * in + (grey ? 0 : o));
            putSample<Bytes>(line, x * out + o, v);
        }
    }
}

// One row as a file of `kind` stores it: big-endian 16-bit samples, in the
// file's channels.
void encodeLine(const uint8_t* samples, std::size_t width, int channels, int bits, FileKind kind,
                uint8_t* line) {
    const int outChannels = fileChannels(channels, kind);
    // PAM always takes this branch, so its colours under a zero alpha are kept as they are, unlike
    // in convertLine.
    if (channels == outChannels) {
        const std::size_t count = width * static_cast<std::size_t>(channels);
        if (bits == 8) {
            std::memcpy(line, samples, count);
        } else {
            for (std::size_t i = 0; i < count; ++i) putSample<2>(line, i, sampleAt<2>(samples, i));
        }
    } else if (bits == 8) {
        convertLine<1>(samples, width, channels, outChannels, line);
    } else {
        convertLine<2>(samples, width, channels, outChannels, line);
    }
}

// The width is widened before multiplying, so the product is not computed in 32-bit int. A 16-bit
// colour row of 100 pixels takes 100 * 3 * 2 = 600 bytes.
std::size_t lineBytesFor(int32_t width, int channels, int bits, FileKind kind) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(fileChannels(channels, kind)) *
           static_cast<std::size_t>(bits / 8);
}

// PGM is grey: a colour picture is refused rather than made grey by a
// weighting the user did not choose.
void checkLayout(int channels, FileKind kind, const std::string& path) {
    if (channels < 1 || channels > 4) fileError(path, "a picture has 1 to 4 channels");
    if (kind == FileKind::Pgm && channels > 2) fileError(path, "PGM holds grey images only");
}

}  // namespace

void write(const Image& image, const std::string& path, FileKind kind) {
    // Checked before the file is opened, because "wb" would already have emptied an existing file.
    checkLayout(image.channels, kind, path);
    const std::string header = headerFor(image.width, image.height, image.channels, image.bits, kind);
    File f = openFile(path, "wb");
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
    std::vector<uint8_t> line(lineBytesFor(image.width, image.channels, image.bits, kind));
    // Stops at the first short write, so that no later write disturbs the errno reported below.
    for (int32_t y = 0; ok && y < image.height; ++y) {
        encodeLine(image.row(y), static_cast<std::size_t>(image.width), image.channels, image.bits, kind,
                   line.data());
        ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
    }
    // Small writes may still sit in stdio's buffer, so a full disk may only show up at this flush.
    if (!ok || std::fflush(f.get()) != 0)
        fileError(path, std::string("cannot write: ") + std::strerror(errno));
}

RowWriter::RowWriter(std::string path, FileKind kind) : path_(std::move(path)), kind_(kind) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fileError(path_, std::string("cannot open: ") + std::strerror(errno));
}

// Closes the descriptor when finish() did not get to it; the file stays on disk with whatever rows
// it has.
RowWriter::~RowWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Writes at an absolute offset, independent of the file position, and loops because pwrite may
// take only part of the bytes.
void RowWriter::put(const uint8_t* bytes, std::size_t size, uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as a full disk instead of with a stale
        // error.
        if (n <= 0) fileError(path_, std::string("cannot write: ") + std::strerror(n < 0 ? errno : ENOSPC));
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
}

void RowWriter::begin(int32_t width, int32_t height, int bits) { begin(width, height, 1, bits); }

// Must come before the first row(): it fixes the row size and the header length from which every
// row's place is computed.
void RowWriter::begin(int32_t width, int32_t height, int channels, int bits) {
    checkLayout(channels, kind_, path_);
    width_ = width;
    height_ = height;
    channels_ = channels;
    bits_ = bits;
    const std::string header = headerFor(width, height, channels, bits, kind_);
    headerBytes_ = header.size();
    line_.resize(lineBytesFor(width, channels, bits, kind_));
    put(reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
}

// Rows may come in any order, as each has a fixed place: with a 15-byte header and 640-byte rows,
// row 2 starts at 15 + 2 * 640 = 1295. Calls must not overlap, since they share line_.
void RowWriter::row(int32_t y, const uint8_t* samples) {
    encodeLine(samples, static_cast<std::size_t>(width_), channels_, bits_, kind_, line_.data());
    put(line_.data(), line_.size(), headerBytes_ + static_cast<uint64_t>(y) * line_.size());
    ++rows_;
}

void RowWriter::finish() {
    // rows_ counts calls to row(), not distinct rows, so each row has to be given exactly once.
    if (rows_ != height_) fileError(path_, "the picture's rows are not all written");
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again, even when
    // close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) fileError(path_, std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace fitshost::pnm
