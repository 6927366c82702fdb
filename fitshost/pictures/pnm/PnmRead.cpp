// Reading binary netpbm pictures: PGM (P5), PPM (P6) and PAM (P7), their
// headers a byte at a time and their samples scaled to full range.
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

}  // namespace fitshost::pnm
