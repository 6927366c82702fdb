#include "tools/Image.hpp"

#include "tools/Errors.hpp"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

namespace fitstool {
namespace {

// A pixel count beyond which the tool refuses to allocate a bitmap: 2^31
// samples of 16 bits is already 4 GiB.
constexpr std::size_t kMaxSamples = std::size_t{1} << 31;

[[noreturn]] void fileError(const std::string& path, const std::string& what)
{
    throw ToolError(kExitFile, path + ": " + what);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode)
{
    std::error_code ec;
    if (mode[0] == 'r' && std::filesystem::is_directory(path, ec)) {
        fileError(path, "is a directory");
    }
    File f(std::fopen(path.c_str(), mode));
    if (!f) {
        fileError(path, std::string("cannot open: ") + std::strerror(errno));
    }
    return f;
}

// --- PNG ------------------------------------------------------------------

struct PngErrors {
    char message[256] = {};
};

void pngError(png_structp png, png_const_charp message)
{
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp; the frames it jumps over hold only
// trivially destructible locals. Returns an empty string on success.
std::string readPngInto(std::FILE* f, Image& image, std::vector<png_bytep>& rows)
{
    PngErrors errors;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, pngError, pngWarning);
    if (png == nullptr) return "cannot start the PNG reader";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return "cannot start the PNG reader";
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::string("not a valid PNG file: ") + errors.message;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_strip_alpha(png);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    if ((channels != 1 && channels != 3) || (depth != 8 && depth != 16) ||
        width > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max()) ||
        height > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max())) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "unsupported PNG layout";
    }
    std::string failure;
    try {
        image.allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), channels, depth);
        rows.resize(height);
    } catch (const ToolError& e) {
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    }
    if (!failure.empty()) {
        png_destroy_read_struct(&png, &info, nullptr);
        return failure;
    }
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.row(static_cast<int32_t>(y));
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

Image readPng(const std::string& path)
{
    File f = openFile(path, "rb");
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, 8, f.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        fileError(path, "not a PNG file (no PNG signature)");
    }
    std::rewind(f.get());
    Image image;
    std::vector<png_bytep> rows;
    std::string failure = readPngInto(f.get(), image, rows);
    if (!failure.empty()) fileError(path, failure);
    return image;
}

void writePng(const Image& image, const std::string& path, const WriteOptions& options)
{
    File f = openFile(path, "wb");
    PngPicture picture;
    picture.width = static_cast<uint32_t>(image.width);
    picture.height = static_cast<uint32_t>(image.height);
    picture.channels = image.channels;
    picture.bits = image.bits;
    picture.data = image.data.data();
    picture.stride = image.rowBytes();
    PngOptions png;
    png.level = options.pngLevel;
    png.threads = options.threads;
    auto sink = [&](const uint8_t* bytes, std::size_t size) {
        if (std::fwrite(bytes, 1, size, f.get()) != size) {
            fileError(path, std::string("cannot write: ") + std::strerror(errno));
        }
    };
    try {
        encodePng(picture, png, sink);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile, path + ": out of memory while compressing the picture", kHostStatusNoMemory);
    } catch (const std::invalid_argument& e) {
        fileError(path, e.what());
    }
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
        fileError(path, std::string("cannot write: ") + std::strerror(errno));
    }
}

// --- PGM, PPM, PAM ----------------------------------------------------------

// A cursor over a netpbm header: whitespace-separated tokens, '#' comments.
struct PnmHeader {
    std::string_view text;
    std::size_t pos = 0;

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
        if (t.empty() || t.size() > 9) return false;
        value = 0;
        for (char ch : t) {
            if (ch < '0' || ch > '9') return false;
            value = value * 10 + (ch - '0');
        }
        return true;
    }
};

Image readPnm(const std::string& path)
{
    std::error_code ec;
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
        ++h.pos;  // the single whitespace before the samples
    } else if (magic == "P7") {
        bool ended = false;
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
        uint32_t v = bytesPerSample == 1 ? src[i] : static_cast<uint32_t>(src[2 * i] << 8 | src[2 * i + 1]);
        if (channel >= channels) continue;  // alpha
        if (v > static_cast<uint32_t>(maxval)) v = static_cast<uint32_t>(maxval);
        if (maxval != full) v = static_cast<uint32_t>((v * static_cast<uint32_t>(full) + static_cast<uint32_t>(maxval) / 2) / static_cast<uint32_t>(maxval));
        if (bytesPerSample == 1) {
            image.data[out++] = static_cast<uint8_t>(v);
        } else {
            uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(image.data.data() + 2 * out++, &s, 2);
        }
    }
    return image;
}

void writePnm(const Image& image, const std::string& path, FileKind kind)
{
    const int outChannels = kind == FileKind::Ppm ? 3 : image.channels;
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
                const std::size_t i = static_cast<std::size_t>(x) * static_cast<std::size_t>(image.channels) +
                                      static_cast<std::size_t>(image.channels == 1 ? 0 : c);
                const uint16_t v = image.sample(row, i);
                if (bytesPerSample == 2) line[o++] = static_cast<uint8_t>(v >> 8);  // netpbm is big-endian
                line[o++] = static_cast<uint8_t>(v);
            }
        }
        ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
    }
    if (!ok || std::fflush(f.get()) != 0) fileError(path, std::string("cannot write: ") + std::strerror(errno));
}

} // namespace

void Image::allocate(int32_t w, int32_t h, int c, int b)
{
    if (w <= 0 || h <= 0) {
        throw ToolError(kExitFile, "the image has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")");
    }
    const std::size_t samples = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(c);
    if (samples > kMaxSamples) {
        throw ToolError(kExitFile, "the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")",
                        kHostStatusNoMemory);
    }
    width = w;
    height = h;
    channels = c;
    bits = b;
    try {
        data.assign(samples * static_cast<std::size_t>(b / 8), 0);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile, "out of memory for a " + std::to_string(w) + " x " + std::to_string(h) + " image",
                        kHostStatusNoMemory);
    }
}

FileKind kindOf(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext == ".fits" || ext == ".fit" || ext == ".fts") return FileKind::Fits;
    if (ext == ".png") return FileKind::Png;
    if (ext == ".pgm") return FileKind::Pgm;
    if (ext == ".ppm") return FileKind::Ppm;
    if (ext == ".pam") return FileKind::Pam;
    return FileKind::Unknown;
}

const char* kindName(FileKind kind)
{
    switch (kind) {
    case FileKind::Fits: return "FITS";
    case FileKind::Png: return "PNG";
    case FileKind::Pgm: return "PGM";
    case FileKind::Ppm: return "PPM";
    case FileKind::Pam: return "PAM";
    case FileKind::Unknown: break;
    }
    return "unknown";
}

Image readPicture(const std::string& path)
{
    switch (kindOf(path)) {
    case FileKind::Png: return readPng(path);
    case FileKind::Pgm:
    case FileKind::Ppm:
    case FileKind::Pam: return readPnm(path);
    default: fileError(path, "not a picture the tool reads (PNG, PGM, PPM or PAM)");
    }
}

void writePicture(const Image& image, const std::string& path, FileKind kind, const WriteOptions& options)
{
    if (kind == FileKind::Png) {
        writePng(image, path, options);
    } else if (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam) {
        writePnm(image, path, kind);
    } else {
        fileError(path, "not a picture the tool writes (PNG, PGM, PPM or PAM)");
    }
}

} // namespace fitstool
