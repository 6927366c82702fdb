// PNG pictures through libpng.
#include "tools/Errors.hpp"
#include "tools/PictureFormats.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace fitstool::png {
namespace {

// Carries libpng's message across the longjmp. A fixed array needs no allocation in the error
// handler and no destructor; longer messages are cut to 255 characters.
struct PngErrors {
    char message[256] = {};
};

void pngError(png_structp png, png_const_charp message)
{
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    // libpng requires its error handler not to return, so control goes to the setjmp of the reader
    // or writer in progress.
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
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
    // An error in a later libpng call comes back here with a non-zero value. The setjmp therefore
    // has to precede those calls, and the cleanup has to work at whatever point they stopped.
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
    // Applies the transformations requested above, so they must all be set before it. The getters
    // below then describe the rows as delivered: a 4-bit palette picture reports 3 channels of 8
    // bits.
    png_read_update_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    // Image holds its sizes as int32_t while libpng's are unsigned, so larger ones are refused
    // before the casts below.
    if ((channels != 1 && channels != 3) || (depth != 8 && depth != 16) ||
        width > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max()) ||
        height > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max())) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "unsupported PNG layout";
    }
    std::string failure;
    // Exceptions are turned into text here so that the libpng structures are destroyed before the
    // caller throws.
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
    // Each entry points into the bitmap, so libpng decodes straight into it. The layout check
    // above makes libpng's row length equal Image::rowBytes.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.row(static_cast<int32_t>(y));
    png_read_image(png, rows.data());
    // Reads on to the end of the PNG, so an error libpng raises after the pixels also fails the
    // read.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

} // namespace

Image read(const std::string& path)
{
    File f = openFile(path, "rb");
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, 8, f.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        fileError(path, "not a PNG file (no PNG signature)");
    }
    // The signature check consumed 8 bytes, and readPngInto has libpng read the file from its
    // start.
    std::rewind(f.get());
    // Both objects live in this frame, outside the one a longjmp returns to, so their destructors
    // run on failure too.
    Image image;
    std::vector<png_bytep> rows;
    std::string failure = readPngInto(f.get(), image, rows);
    if (!failure.empty()) fileError(path, failure);
    return image;
}

namespace {

std::string writePngFrom(std::FILE* f, const Image& image, std::vector<png_bytep>& rows)
{
    PngErrors errors;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, pngError, pngWarning);
    if (png == nullptr) return "cannot start the PNG writer";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "cannot start the PNG writer";
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::string("cannot write the PNG file: ") + errors.message;
    }
    png_init_io(png, f);
    // The bitmap must have one or three channels, as a count other than 1 is declared as RGB.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 image.bits, image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Has to follow png_write_info, since libpng ignores the request until the header has told it
    // the depth is 16.
    if (image.bits == 16) png_set_swap(png);  // PNG stores 16-bit samples big-endian
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

} // namespace

void write(const Image& image, const std::string& path, FileKind /*kind*/)
{
    File f = openFile(path, "wb");
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        // libpng takes non-const row pointers, but writing swaps bytes in its own row buffer and
        // leaves the bitmap as it was.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.row(y));
    }
    std::string failure = writePngFrom(f.get(), image, rows);
    if (!failure.empty()) fileError(path, failure);
    // Buffered bytes may reach the disk only now, so a full disk can first show here. FileCloser
    // drops the result of fclose, which makes this the last chance to report it.
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
        fileError(path, std::string("cannot write: ") + std::strerror(errno));
    }
}

} // namespace fitstool::png
