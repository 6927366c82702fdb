// Binary netpbm pictures: PGM (P5), PPM (P6) and PAM (P7).
#include "fitshost/base/Errors.hpp"
#include "fitshost/pictures/PictureFormats.hpp"
#include "fitshost/input/PictureInput.hpp"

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

// Longest header accepted: comments included, netpbm headers are small.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Longest token: numbers have at most 9 digits, keywords are short.
constexpr std::size_t kMaxTokenBytes = 64;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads a netpbm header from the input a byte at a time, so that the
// samples start exactly where the header ends. Tokens are separated by
// whitespace; a '#' starts a comment to the end of its line anywhere, even
// right after a token ("4 3#c").
class HeaderReader {
public:
    explicit HeaderReader(PictureInput& input) : input_(input) { advance(); }

    // The character after the last token, already consumed; -1 at the end.
    [[nodiscard]] int last() const { return look_; }

    std::string token() {
        skipSpace();
        std::string t;
        while (look_ != -1 && !isSpace(look_) && look_ != '#') {
            if (t.size() == kMaxTokenBytes) fail("a header token is too long");
            t.push_back(static_cast<char>(look_));
            advance();
        }
        return t;
    }

    bool number(long& value) {
        const std::string t = token();
        if (t.empty() || t.size() > 9) return false;
        value = 0;
        for (char ch : t) {
            if (ch < '0' || ch > '9') return false;
            value = value * 10 + (ch - '0');
        }
        return true;
    }

    // Consumes the rest of the current line, its newline included.
    void skipLine() {
        while (look_ != -1 && look_ != '\n') advance();
    }

    // Moves past the character after the last token (the rest of a line).
    void advance() {
        if (++consumed_ > kMaxHeaderBytes) fail("the header is longer than 1 MB");
        look_ = input_.get();
    }

    [[noreturn]] void fail(const std::string& why) const {
        fileError(input_.name(), "not a valid netpbm file: " + why);
    }

private:
    void skipSpace() {
        for (;;) {
            if (look_ == '#') {
                skipLine();
            } else if (isSpace(look_)) {
                advance();
            } else {
                return;
            }
        }
    }

    PictureInput& input_;
    int look_ = -1;
    std::size_t consumed_ = 0;
};

}  // namespace

Image read(PictureInput& input, MemoryBudget& budget) {
    const std::string& name = input.name();
    HeaderReader h(input);
    const std::string magic = h.token();
    long width = 0, height = 0, depth = 1, maxval = 0;
    if (magic == "P5" || magic == "P6") {
        depth = magic == "P5" ? 1 : 3;
        if (!h.number(width) || !h.number(height) || !h.number(maxval) || !isSpace(h.last())) {
            fileError(name, "not a valid PGM/PPM file: bad header");
        }
        // The single whitespace after the maxval is consumed: the samples
        // follow.
    } else if (magic == "P7") {
        for (bool ended = false; !ended;) {
            const std::string key = h.token();
            if (key.empty()) fileError(name, "not a valid PAM file: no ENDHDR");
            if (key == "ENDHDR") {
                ended = true;
            } else if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH" || key == "MAXVAL") {
                long& target = key == "WIDTH"    ? width
                               : key == "HEIGHT" ? height
                               : key == "DEPTH"  ? depth
                                                 : maxval;
                if (!h.number(target)) fileError(name, "not a valid PAM file: bad " + key);
            } else if (key == "TUPLTYPE") {
                h.skipLine();
            } else {
                fileError(name, "not a valid PAM file: unknown header line " + key);
            }
        }
        if (h.last() != '\n') h.skipLine();
    } else if (magic == "P2" || magic == "P3") {
        fileError(name, "plain (ASCII) PGM/PPM files are not supported; use the binary form (P5/P6)");
    } else {
        fileError(name, "not a PGM, PPM or PAM file");
    }
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535 || depth < 1 || depth > 4) {
        fileError(name, "unsupported size, depth or maxval in the header");
    }
    const auto bytesPerSample = static_cast<std::size_t>(maxval > 255 ? 2 : 1);
    const auto inPixelBytes = static_cast<std::size_t>(depth) * bytesPerSample;
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels * static_cast<std::uint64_t>(depth) > kMaxSamples) fileError(name, "image too large");
    // Where the input's size is known, samples that are not all there are
    // refused before anything is allocated for them.
    if (const auto size = input.size(); size && *size - input.consumed() < pixels * inPixelBytes) {
        fileError(name, "the file ends before its samples do (truncated?)");
    }

    // Grey with alpha (2) keeps grey; colour with alpha (4) keeps colour.
    const int channels = depth <= 2 ? 1 : 3;
    Image image;
    RowStore store(image, static_cast<int32_t>(width), static_cast<int32_t>(height), channels,
                   static_cast<int>(bytesPerSample) * 8, budget, name);
    if (input.size()) store.allocateAll();

    // Exactly the declared samples are read, a chunk of whole pixels at a
    // time; whatever follows them is left unread.
    std::vector<std::uint8_t> chunk(PictureInput::kBufferBytes / inPixelBytes * inPixelBytes);
    const auto full = static_cast<std::uint32_t>(bytesPerSample == 1 ? 255 : 65535);
    const auto top = static_cast<std::uint32_t>(maxval);
    const auto outPixelBytes = static_cast<std::size_t>(channels) * bytesPerSample;
    std::uint64_t left = pixels;
    std::size_t out = 0;  // bytes of image data written
    while (left != 0) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size() / inPixelBytes));
        if (input.read(chunk.data(), count * inPixelBytes) != count * inPixelBytes) {
            fileError(name, "the file ends before its samples do (truncated?)");
        }
        std::uint8_t* data = store.bytes(out + count * outPixelBytes);
        const std::uint8_t* src = chunk.data();
        for (std::size_t p = 0; p < count; ++p, src += inPixelBytes) {
            for (int c = 0; c < channels; ++c) {  // channels past these are alpha
                const std::uint8_t* at = src + static_cast<std::size_t>(c) * bytesPerSample;
                std::uint32_t v =
                    bytesPerSample == 1 ? at[0] : static_cast<std::uint32_t>(at[0] << 8 | at[1]);
                if (v > top) v = top;
                if (top != full) v = (v * full + top / 2) / top;
                if (bytesPerSample == 1) {
                    data[out++] = static_cast<std::uint8_t>(v);
                } else {
                    const auto wide = static_cast<std::uint16_t>(v);
                    std::memcpy(data + out, &wide, 2);
                    out += 2;
                }
            }
        }
        left -= count;
    }
    return image;
}

namespace {

// The channels a picture of `channels` has in a file of `kind`: PAM keeps
// them all, alpha included; PGM holds grey and PPM colour, neither alpha.
int fileChannels(int channels, FileKind kind) {
    if (kind == FileKind::Pam) return channels;
    return kind == FileKind::Ppm ? 3 : 1;
}

std::string headerFor(int32_t width, int32_t height, int channels, int bits, FileKind kind) {
    const int outChannels = fileChannels(channels, kind);
    const unsigned maxval = bits == 16 ? 65535 : 255;
    if (kind == FileKind::Pam) {
        static const char* const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
               std::to_string(outChannels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
               kTupleTypes[outChannels - 1] + "\nENDHDR\n";
    }
    return std::string(kind == FileKind::Pgm ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
           std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
}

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
        const bool transparent = hasAlpha && sampleAt<Bytes>(samples, x * in + in - 1) == 0;
        for (std::size_t o = 0; o < out; ++o) {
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
    checkLayout(image.channels, kind, path);
    const std::string header = headerFor(image.width, image.height, image.channels, image.bits, kind);
    File f = openFile(path, "wb");
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
    std::vector<uint8_t> line(lineBytesFor(image.width, image.channels, image.bits, kind));
    for (int32_t y = 0; ok && y < image.height; ++y) {
        encodeLine(image.row(y), static_cast<std::size_t>(image.width), image.channels, image.bits, kind,
                   line.data());
        ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
    }
    if (!ok || std::fflush(f.get()) != 0)
        fileError(path, std::string("cannot write: ") + std::strerror(errno));
}

RowWriter::RowWriter(std::string path, FileKind kind) : path_(std::move(path)), kind_(kind) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fileError(path_, std::string("cannot open: ") + std::strerror(errno));
}

RowWriter::~RowWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void RowWriter::put(const uint8_t* bytes, std::size_t size, uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fileError(path_, std::string("cannot write: ") + std::strerror(n < 0 ? errno : ENOSPC));
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
}

void RowWriter::begin(int32_t width, int32_t height, int bits) { begin(width, height, 1, bits); }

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

void RowWriter::row(int32_t y, const uint8_t* samples) {
    encodeLine(samples, static_cast<std::size_t>(width_), channels_, bits_, kind_, line_.data());
    put(line_.data(), line_.size(), headerBytes_ + static_cast<uint64_t>(y) * line_.size());
    ++rows_;
}

void RowWriter::finish() {
    if (rows_ != height_) fileError(path_, "the picture's rows are not all written");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fileError(path_, std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace fitshost::pnm
