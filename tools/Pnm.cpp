// Binary netpbm pictures: PGM (P5), PPM (P6) and PAM (P7).
#include "tools/Errors.hpp"
#include "tools/PictureFormats.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fitstool::pnm {
namespace {

// A cursor over a netpbm header: whitespace-separated tokens, '#' comments.
struct PnmHeader {
    std::string_view text;
    std::size_t pos = 0;

    // A comment is skipped up to its newline, which the next pass removes as blank space, so
    // comments and blank lines may alternate freely.
    void skipSpace()
    {
        while (pos < text.size()) {
            if (text[pos] == '#') {
                while (pos < text.size() && text[pos] != '\n') ++pos;
            } else if (std::isspace(static_cast<unsigned char>(text[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
    }
    // Returns a view into text, empty only at the end of the text, which is how callers notice a
    // header cut short. pos stays on the blank that ended the token; read() relies on that to find
    // where the samples begin.
    std::string_view token()
    {
        skipSpace();
        std::size_t start = pos;
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        return text.substr(start, pos - start);
    }
    bool number(long& value)
    {
        std::string_view t = token();
        // At most nine digits, so the largest value, 999999999, fits even a 32-bit long. The digit
        // test below also refuses a sign.
        if (t.empty() || t.size() > 9) return false;
        value = 0;
        for (char ch : t) {
            if (ch < '0' || ch > '9') return false;
            value = value * 10 + (ch - '0');
        }
        return true;
    }
};

} // namespace

Image read(const std::string& path)
{
    std::error_code ec;
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // caught here with a clearer message.
    if (std::filesystem::is_directory(path, ec)) fileError(path, "is a directory");
    File f = openFile(path, "rb");
    std::string bytes;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f.get())) != 0;) bytes.append(chunk, got);
    if (std::ferror(f.get())) fileError(path, std::string("cannot read: ") + std::strerror(errno));

    PnmHeader h{bytes};
    std::string_view magic = h.token();
    long width = 0, height = 0, depth = 1, maxval = 0;
    if (magic == "P5" || magic == "P6") {
        depth = magic == "P5" ? 1 : 3;
        if (!h.number(width) || !h.number(height) || !h.number(maxval)) {
            fileError(path, "not a valid PGM/PPM file: bad header");
        }
        if (h.pos >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[h.pos]))) {
            fileError(path, "not a valid PGM/PPM file: bad header");
        }
        // Exactly one byte is skipped, not a run of blanks, because a first sample of 10, 32 or 35
        // would look like a newline, a space or a '#' and be swallowed.
        ++h.pos;  // the single whitespace before the samples
    } else if (magic == "P7") {
        bool ended = false;
        // Fields may come in any order, and a repeated key overwrites the earlier value. A missing
        // WIDTH, HEIGHT or MAXVAL stays 0 and is refused by the range check below, while a missing
        // DEPTH means 1.
        while (!ended) {
            std::string_view key = h.token();
            if (key.empty()) fileError(path, "not a valid PAM file: no ENDHDR");
            if (key == "ENDHDR") {
                ended = true;
            } else if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH" || key == "MAXVAL") {
                long& target = key == "WIDTH" ? width : key == "HEIGHT" ? height : key == "DEPTH" ? depth : maxval;
                if (!h.number(target)) fileError(path, "not a valid PAM file: bad " + std::string(key));
            } else if (key == "TUPLTYPE") {
                while (h.pos < bytes.size() && bytes[h.pos] != '\n') ++h.pos;
            } else {
                fileError(path, "not a valid PAM file: unknown header line " + std::string(key));
            }
        }
        while (h.pos < bytes.size() && bytes[h.pos] != '\n') ++h.pos;
        // If no newline follows ENDHDR, pos ends up one past the size. The length check below
        // tests for that first, since its unsigned subtraction would otherwise wrap to a huge
        // number.
        ++h.pos;
    } else if (magic == "P2" || magic == "P3") {
        fileError(path, "plain (ASCII) PGM/PPM files are not supported; use the binary form (P5/P6)");
    } else {
        fileError(path, "not a PGM, PPM or PAM file");
    }
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535 || depth < 1 || depth > 4) {
        fileError(path, "unsupported size, depth or maxval in the header");
    }
    const int bytesPerSample = maxval > 255 ? 2 : 1;
    const std::size_t inSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                  static_cast<std::size_t>(depth);
    if (inSamples > kMaxSamples) fileError(path, "image too large");
    if (h.pos > bytes.size() || bytes.size() - h.pos < inSamples * static_cast<std::size_t>(bytesPerSample)) {
        fileError(path, "the file ends before its samples do (truncated?)");
    }
    // Grey with alpha (2) keeps grey; colour with alpha (4) keeps colour.
    const int channels = depth <= 2 ? 1 : 3;
    Image image;
    image.allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), channels, bytesPerSample * 8);
    const auto* src = reinterpret_cast<const uint8_t*>(bytes.data() + h.pos);
    const long full = bytesPerSample == 1 ? 255 : 65535;
    std::size_t out = 0;
    for (std::size_t i = 0; i < inSamples; ++i) {
        const long channel = static_cast<long>(i % static_cast<std::size_t>(depth));
        // Two-byte samples come high byte first: bytes 1 and 2 make 1 * 256 + 2 = 258.
        uint32_t v = bytesPerSample == 1 ? src[i] : static_cast<uint32_t>(src[2 * i] << 8 | src[2 * i + 1]);
        if (channel >= channels) continue;  // alpha
        // A larger sample would scale past the full range, and at 16 bits the product below could
        // exceed 32 bits. With v at most 65534 there, the sum stays under 2^32.
        if (v > static_cast<uint32_t>(maxval)) v = static_cast<uint32_t>(maxval);
        // Stretches 0..maxval to the full range, rounding to nearest by adding half of maxval.
        // With maxval 100, sample 50 becomes (50 * 255 + 50) / 100 = 128.
        if (maxval != full) v = static_cast<uint32_t>((v * static_cast<uint32_t>(full) + static_cast<uint32_t>(maxval) / 2) / static_cast<uint32_t>(maxval));
        if (bytesPerSample == 1) {
            image.data[out++] = static_cast<uint8_t>(v);
        } else {
            uint16_t s = static_cast<uint16_t>(v);
            // Stored in the machine's own byte order, unlike in the file; out counts samples,
            // hence the factor 2.
            std::memcpy(image.data.data() + 2 * out++, &s, 2);
        }
    }
    return image;
}

void write(const Image& image, const std::string& path, FileKind kind)
{
    const int outChannels = kind == FileKind::Ppm ? 3 : image.channels;
    // Checked before the output is opened, so a refused colour image does not touch the file.
    if (kind == FileKind::Pgm && image.channels != 1) fileError(path, "PGM holds grey images only");
    const unsigned maxval = image.bits == 16 ? 65535 : 255;
    std::string header;
    if (kind == FileKind::Pam) {
        header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
                 "\nDEPTH " + std::to_string(outChannels) + "\nMAXVAL " + std::to_string(maxval) +
                 "\nTUPLTYPE " + (outChannels == 1 ? "GRAYSCALE" : "RGB") + "\nENDHDR\n";
    } else {
        header = std::string(kind == FileKind::Pgm ? "P5" : "P6") + "\n" + std::to_string(image.width) + " " +
                 std::to_string(image.height) + "\n" + std::to_string(maxval) + "\n";
    }
    File f = openFile(path, "wb");
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
    const std::size_t bytesPerSample = static_cast<std::size_t>(image.bits / 8);
    std::vector<uint8_t> line(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(outChannels) * bytesPerSample);
    for (int32_t y = 0; ok && y < image.height; ++y) {
        const uint8_t* row = image.row(y);
        std::size_t o = 0;
        for (int32_t x = 0; x < image.width; ++x) {
            for (int c = 0; c < outChannels; ++c) {
                // A grey image repeats its one sample in each output channel: for PPM, pixel 1
                // reads index 1 three times, while in an RGB image it reads 3, 4 and 5.
                const std::size_t i = static_cast<std::size_t>(x) * static_cast<std::size_t>(image.channels) +
                                      static_cast<std::size_t>(image.channels == 1 ? 0 : c);
                const uint16_t v = image.sample(row, i);
                if (bytesPerSample == 2) line[o++] = static_cast<uint8_t>(v >> 8);  // netpbm is big-endian
                line[o++] = static_cast<uint8_t>(v);
            }
        }
        ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
    }
    // Flushing here brings out errors, such as a full disk, that fwrite may have left hidden in
    // the buffer, while they can still be reported.
    if (!ok || std::fflush(f.get()) != 0) fileError(path, std::string("cannot write: ") + std::strerror(errno));
}

} // namespace fitstool::pnm
