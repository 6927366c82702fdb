// Reading PNG pictures, through libpng: every layout PNG has, expanded
// to the grey or colour bitmaps the program works on.
#include "fitshost/base/Errors.hpp"
#include "fitshost/pictures/PictureFormats.hpp"
#include "fitshost/input/PictureInput.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fitshost::png {
namespace {

struct PngErrors {
    char message[256] = {};
};

void pngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// How far deflate can shrink data at best: each 258-byte match costs at
// least a couple of bits, about 1032:1. A picture whose rows, as stored,
// would need more than this many times the file's size is not in the file.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The state of one read, in the frame of read(): what the functions that
// call libpng after setjmp need, so that they hold no objects with
// destructors themselves. Its member functions are called between libpng
// calls (or by libpng, for readData) and never let an exception out; a
// failure is recorded in `failure` or `error` and reported as false.
struct Reader {
    Reader(PictureInput& in, MemoryBudget& memory) : input(in), budget(memory) {}

    PictureInput& input;
    MemoryBudget& budget;
    Image image;
    std::optional<RowStore> store;
    std::vector<png_bytep> rows;  // interlaced pictures: every row at once
    // Interlaced pictures are decoded twice: first through one scratch row,
    // which proves their data is in the file, then into the bitmap.
    bool probing = false;
    bool probed = false;
    std::vector<std::uint8_t> scratch;
    MemoryBudget::Reservation scratchCharge;
    std::string failure;       // what is wrong with the file
    std::exception_ptr error;  // a failure of the tool's own: memory, reading
    PngErrors errors;

    // Whether the layout after libpng's transforms is one the tool keeps,
    // and the rows as the file stores them (`storedRowBytes` each, filter
    // byte included) can be in the file.
    bool check(png_uint_32 width, png_uint_32 height, int channels, int depth,
               std::uint64_t storedRowBytes) noexcept {
        try {
            if ((channels != 1 && channels != 3) || (depth != 8 && depth != 16) ||
                width > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max()) ||
                height > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max())) {
                failure = "unsupported PNG layout";
                return false;
            }
            if (const auto size = input.size();
                size && storedRowBytes > (*size + 1) * kMaxDeflateRatio / height) {
                failure = "not a valid PNG file: it declares " + std::to_string(width) + " x " +
                          std::to_string(height) + " pixels, more than its " + std::to_string(*size) +
                          " bytes can hold";
                return false;
            }
            return true;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    png_bytep scratchRow(std::size_t rowBytes) noexcept {
        try {
            scratchCharge = budget.reserve(rowBytes, input.name());
            scratch.assign(rowBytes, 0);
            return scratch.data();
        } catch (...) {
            error = std::current_exception();
            return nullptr;
        }
    }

    bool begin(png_uint_32 width, png_uint_32 height, int channels, int depth, bool interlaced) noexcept {
        try {
            store.emplace(image, static_cast<int32_t>(width), static_cast<int32_t>(height), channels, depth,
                          budget, input.name());
            store->reserveAddressSpace();
            if (interlaced) {
                // Every pass writes into every row: all of them are needed
                // before the first pass.
                store->allocateAll();
                rows.resize(height);
                for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.row(static_cast<int32_t>(y));
            }
            return true;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    png_bytep row(png_uint_32 y) noexcept {
        try {
            return store->row(static_cast<int32_t>(y));
        } catch (...) {
            error = std::current_exception();
            return nullptr;
        }
    }

    bool readExactly(png_bytep into, std::size_t n) noexcept {
        try {
            return input.read(into, n) == n;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }
};

void readData(png_structp png, png_bytep into, png_size_t n) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (!reader->readExactly(into, n))
        png_error(png, "the file ends before its image data does (truncated?)");
}

// The part of a read that calls libpng after setjmp. Its locals are all
// trivially destructible, so a longjmp from libpng skips no destructor;
// false on any failure, with the reason in `reader`.
bool decode(png_structp png, png_infop info, Reader& reader) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const int storedChannels = png_get_channels(png, info);
    const int storedDepth = png_get_bit_depth(png, info);
    const png_uint_32 storedWidth = png_get_image_width(png, info);
    const std::uint64_t storedRowBytes =
        1 + (std::uint64_t{storedWidth} * static_cast<std::uint64_t>(storedChannels) *
                 static_cast<std::uint64_t>(storedDepth) +
             7) /
                8;
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_strip_alpha(png);
    if (storedDepth == 16) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (!reader.check(width, height, channels, depth, storedRowBytes)) return false;
    if (passes > 1 && reader.probing) {
        png_bytep scratch = reader.scratchRow(png_get_rowbytes(png, info));
        if (scratch == nullptr) return false;
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, scratch, nullptr);
        }
        png_read_end(png, nullptr);
        reader.probed = true;
        return true;
    }
    if (!reader.begin(width, height, channels, depth, passes > 1)) return false;
    if (passes > 1) {
        png_read_image(png, reader.rows.data());
    } else {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_bytep row = reader.row(y);
            if (row == nullptr) return false;
            png_read_row(png, row, nullptr);
        }
    }
    png_read_end(png, nullptr);
    return true;
}

// One pass over the input with libpng's read structures, which it owns.
void decodeOnce(Reader& reader) {
    struct ReadStructs {
        png_structp png = nullptr;
        png_infop info = nullptr;
        ~ReadStructs() {
            if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
    } structs;
    const std::string& name = reader.input.name();
    structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader.errors, pngError, pngWarning);
    if (structs.png != nullptr) structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr) fileError(name, "cannot start the PNG reader");
    png_set_read_fn(structs.png, &reader, readData);
    if (!decode(structs.png, structs.info, reader)) {
        if (reader.error) std::rethrow_exception(reader.error);
        fileError(name, !reader.failure.empty()
                            ? reader.failure
                            : std::string("not a valid PNG file: ") + reader.errors.message);
    }
}

}  // namespace

Image read(PictureInput& input, MemoryBudget& budget) {
    const auto signature = input.peek(8);
    if (signature.size() != 8 || png_sig_cmp(signature.data(), 0, 8) != 0) {
        fileError(input.name(), "not a PNG file (no PNG signature)");
    }
    Reader reader(input, budget);
    // An input that can be read twice lets an interlaced picture prove its
    // data before its bitmap is allocated.
    reader.probing = input.size().has_value();
    decodeOnce(reader);
    if (reader.probed) {
        if (!input.rewind()) fileError(input.name(), "cannot read the file a second time");
        reader.probing = false;
        std::vector<std::uint8_t>().swap(reader.scratch);  // its memory, as its charge goes
        reader.scratchCharge.release();
        decodeOnce(reader);
    }
    return std::move(reader.image);
}

}  // namespace fitshost::png
