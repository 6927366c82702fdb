#include "fitshost/module/EntryPoints.hpp"

#include "Common/io/Card.h"

#include "host/kernel.h"
#include "fitshost/base/Errors.hpp"
#include "fitshost/module/Statuses.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace fitshost {
namespace {

struct SinkState {
    const RowHandler* handler;
    std::size_t rowBytes;  // from the bitmap the host passed, not the one the filter may change
    int32_t rows = 0;
};

int32_t rowSink(uintptr_t sinkContext, BitmapDescriptor* /*bitmap*/, uint8_t* rowData, uint32_t flags,
                int32_t rowIndex, int32_t /*rowCount*/, uintptr_t /*userData*/) {
    auto* state = reinterpret_cast<SinkState*>(sinkContext);
    ++state->rows;
    // No exception may cross into the module.
    try {
        return (*state->handler)(rowData, state->rowBytes, rowIndex, flags);
    } catch (...) {
        return kHostStatusNoMemory;
    }
}

std::size_t rowBytesOf(const BitmapDescriptor& bitmap) {
    if (bitmap.bitsPerPixel <= 0 || bitmap.width <= 0) return 0;
    return static_cast<std::size_t>(bitmap.bitsPerPixel / 8) * static_cast<std::size_t>(bitmap.width);
}

// The state behind BeginSave, FetchRows and EndSave for one save.
struct SaveSource {
    const Image* image;
    int bits;
    std::vector<uint8_t> buffer;
    int endSaveCalls = 0;
};

int32_t beginSave(BitmapDescriptor* /*bitmap*/, uintptr_t* saveContext, int32_t /*bitsPerPixel*/,
                  uint32_t* /*flags*/, uint8_t** rowBuffer, int32_t /*rowCount*/, uintptr_t userData1,
                  uintptr_t /*userData2*/, uintptr_t* saveExtra) {
    auto* source = reinterpret_cast<SaveSource*>(userData1);
    *saveContext = userData1;
    *saveExtra = 0;
    *rowBuffer = source->buffer.data();
    return kStatusOk;
}

int32_t endSave(BitmapDescriptor* /*bitmap*/, uintptr_t* saveContext, uint32_t* /*flags*/,
                uint8_t** /*rowBuffer*/, uintptr_t* /*saveExtra*/) {
    if (*saveContext != 0) {
        ++reinterpret_cast<SaveSource*>(*saveContext)->endSaveCalls;
    }
    return kStatusOk;
}

// Fills the row buffer with bitmap row rowIndex at the requested depth:
// 8 bits one byte per sample, 16 bits low byte first, 32 bits the bytes
// blue, green, red, 0.
int32_t fetchRows(BitmapDescriptor* /*bitmap*/, uintptr_t saveContext, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t /*rowCount*/, uint32_t /*flags*/, uintptr_t /*userData1*/, uintptr_t /*userData2*/,
                  uintptr_t /*saveExtra*/) {
    const auto* source = reinterpret_cast<const SaveSource*>(saveContext);
    const Image& image = *source->image;
    if (rowIndex < 0 || rowIndex >= image.height) return kHostStatusBadRow;
    const uint8_t* row = image.row(rowIndex);
    const auto width = static_cast<std::size_t>(image.width);
    const auto channels = static_cast<std::size_t>(image.channels);
    // A grey row at its own depth is already in the buffer's layout (16-bit
    // samples are native, which is low byte first here).
    if (channels == 1 && source->bits == image.bits &&
        (image.bits == 8 || std::endian::native == std::endian::little)) {
        std::memcpy(rowBuffer, row, image.rowBytes());
        return kStatusOk;
    }
    for (std::size_t x = 0; x < width; ++x) {
        if (source->bits == 32) {
            // Colour samples narrowed to 8 bits by their high byte.
            auto narrow = [&](std::size_t c) {
                const uint16_t v = image.sample(row, x * channels + c);
                return static_cast<uint8_t>(image.bits == 16 ? v >> 8 : v);
            };
            rowBuffer[4 * x + 0] = narrow(channels == 3 ? 2 : 0);  // blue
            rowBuffer[4 * x + 1] = narrow(channels == 3 ? 1 : 0);  // green
            rowBuffer[4 * x + 2] = narrow(0);                      // red
            rowBuffer[4 * x + 3] = 0;
        } else {
            const uint16_t v = image.sample(row, x * channels);
            if (source->bits == 8) {
                rowBuffer[x] = static_cast<uint8_t>(image.bits == 16 ? v >> 8 : v);
            } else {
                const uint16_t wide = image.bits == 8 ? static_cast<uint16_t>(v * 257) : v;
                rowBuffer[2 * x] = static_cast<uint8_t>(wide & 0xFF);
                rowBuffer[2 * x + 1] = static_cast<uint8_t>(wide >> 8);
            }
        }
    }
    return kStatusOk;
}

int32_t colorOrderFor(int32_t bits) {
    return bits == 8 ? kColorOrderGrey8 : bits == 32 ? kColorOrderGrey32 : kColorOrderOther;
}

}  // namespace

PageInfo queryInfo(const Module& module, const FilterInput& input, int32_t page) {
    PageInfo result;
    result.info.totalPages = 1;
    ReadOptions options{0, 0, page};
    const int32_t handle = kernelOpen(input.kernelPath().c_str(), kOpenFlagsRead, kOpenModeRead);
    if (handle == -1) {
        result.status = kHostStatusOpenFailed;
        result.pageNumber = page;
        return result;
    }
    InfoRequest request{handle, &result.info, &options};
    result.status = module.info(&request);
    kernelClose(handle);
    result.pageNumber = options.pageNumber;
    return result;
}

std::string bitmapProblem(const InfoRecord& info) {
    // The filter's width is NAXIS1 and its height NAXIS2.
    if (info.width < 0) return "NAXIS1 = " + std::to_string(info.width) + ": an axis cannot be negative";
    if (info.height < 0) return "NAXIS2 = " + std::to_string(info.height) + ": an axis cannot be negative";
    return {};
}

PageInfo queryPage(const Module& module, const PreparedPage& page) {
    PageInfo info = queryInfo(module, page.file(), page.filterPage());
    if (page.hostPage() != 0) {
        info.pageNumber = page.hostPage();
        if (info.status == kStatusOk) info.info.pageNumber = page.hostPage();
    }
    return info;
}

BitmapDescriptor bitmapFor(const InfoRecord& info, const std::string& what) {
    if (const std::string problem = bitmapProblem(info); !problem.empty()) {
        throw ToolError(kExitFilter,
                        what + ": " + problem + "; the page cannot be loaded (status " +
                            std::to_string(kHostStatusBadPage) + ")",
                        kHostStatusBadPage);
    }
    return BitmapDescriptor{info.width, info.height, info.bitsPerPixel, 0, 0};
}

LoadResult loadRows(const Module& module, const Snapshot& input, BitmapDescriptor bitmap, int32_t page,
                    const RowHandler& handler) {
    // Only sealed bytes are the bytes fltInfo described.
    if (!input.sealed())
        throw std::logic_error(input.name() + ": fltLoad is given a snapshot before it is sealed");
    LoadResult result;
    result.bitmap = bitmap;
    ReadOptions options{0, 0, page};
    SinkState state{&handler, rowBytesOf(bitmap)};
    // The filter reads a 16- or 32-bit page whole before converting it: its
    // page buffer is charged for the length of the call. A page whose data
    // is not in the file is refused by the filter before it allocates.
    const std::uint64_t pageBytes = bitmap.bitsPerPixel == 8 || bitmap.width <= 0 || bitmap.height <= 0
                                        ? 0
                                        : std::uint64_t(rowBytesOf(bitmap)) * std::uint64_t(bitmap.height);
    const MemoryBudget::Reservation filterBuffer =
        input.budget().reserve(pageBytes <= input.size() ? pageBytes : 0, input.name());
    LoadRequest request{input.kernelPath().c_str(),          &result.bitmap, rowSink, 0,
                        reinterpret_cast<uintptr_t>(&state), &options};
    result.status = module.load(&request);
    result.pageNumber = options.pageNumber;
    result.rows = state.rows;
    return result;
}

void streamPicture(const Module& module, const Snapshot& input, int32_t page, int32_t& pageNumber,
                   PictureRows& rows) {
    const std::string& name = input.name();
    auto filterError = [&](int32_t status) {
        // The explanation reads the snapshot, the bytes the filter saw.
        return ToolError(kExitFilter,
                         name + ": " + describeStatus(status, input.kernelPath(), Direction::Reading),
                         status);
    };
    const PageInfo info = queryInfo(module, input, page);
    pageNumber = info.pageNumber;
    if (info.status != kStatusOk) throw filterError(info.status);
    const std::string pageName = name + ": page " + std::to_string(pageNumber);
    const BitmapDescriptor bitmap = bitmapFor(info.info, pageName);
    const int32_t bpp = info.info.bitsPerPixel;
    if (!fitsfilter::isSupportedDepth(bpp)) {
        throw ToolError(kExitFile, pageName + " has no BITPIX the tool can show");
    }
    const int32_t width = info.info.width;
    const int32_t height = info.info.height;
    if (width <= 0 || height <= 0) {
        throw ToolError(kExitFile, pageName + " has no samples (" + std::to_string(width) + " x " +
                                       std::to_string(height) + "): there is no picture to write");
    }
    // A page whose data cannot be in the file is not allocated for: the
    // filter would fail on the short read anyway.
    const std::uint64_t pageBytes = Image::bytesFor(width, height, 1, bpp);
    if (pageBytes > input.size()) throw filterError(kStatusReadFailed);

    try {
        rows.begin(width, height, bpp == 16 ? 16 : 8);
    } catch (const BudgetContention&) {
        throw;
    } catch (const ToolError& e) {
        const std::string what = e.what();
        throw ToolError(e.exitCode(), what.rfind(pageName, 0) == 0 ? what : pageName + ": " + what,
                        e.status());
    }
    const auto columns = static_cast<std::size_t>(width);
    std::vector<uint8_t> narrowed(bpp == 32 ? columns : 0);
    std::exception_ptr failure;
    RowHandler handler = [&](const uint8_t* row, std::size_t rowBytes, int32_t rowIndex,
                             uint32_t) -> int32_t {
        if (rowIndex < 0 || rowIndex >= height || rowBytes != columns * static_cast<std::size_t>(bpp / 8)) {
            return kHostStatusBadRow;
        }
        const uint8_t* samples = row;
        if (bpp == 32) {
            for (std::size_t x = 0; x < columns; ++x) {
                uint32_t word;
                std::memcpy(&word, row + 4 * x, 4);
                narrowed[x] = static_cast<uint8_t>(word & 0xFF);
            }
            samples = narrowed.data();
        }
        // Orientation 4: row 0 of the file is the bottom row of the picture.
        try {
            rows.row(height - 1 - rowIndex, samples);
        } catch (...) {
            failure = std::current_exception();
            return kHostStatusWriteFailed;
        }
        return kStatusOk;
    };
    const LoadResult loaded = loadRows(module, input, bitmap, pageNumber, handler);
    if (failure) std::rethrow_exception(failure);
    if (loaded.status != kStatusOk) throw filterError(loaded.status);
    if (loaded.rows != height) {
        throw ToolError(kExitFilter, name + ": the filter delivered " + std::to_string(loaded.rows) + " of " +
                                         std::to_string(height) + " rows");
    }
}

Image loadPicture(const Module& module, const Snapshot& input, int32_t page, int32_t& pageNumber) {
    // The rows straight into one bitmap, charged to the snapshot's budget
    // under the name of the page (pageNumber is the clamped page by then).
    struct Into final : PictureRows {
        const Snapshot& input;
        const int32_t& pageNumber;
        Image image;
        Into(const Snapshot& in, const int32_t& number) : input(in), pageNumber(number) {}
        void begin(int32_t width, int32_t height, int bits) override {
            image.allocate(width, height, 1, bits, input.budget(),
                           input.name() + ": page " + std::to_string(pageNumber));
        }
        void row(int32_t y, const uint8_t* samples) override {
            std::memcpy(image.row(y), samples, image.rowBytes());
        }
    } into(input, pageNumber);
    streamPicture(module, input, page, pageNumber, into);
    return std::move(into.image);
}

std::string checkSaveDepth(const Image& image, int bits) {
    if (!fitsfilter::isSupportedDepth(bits)) {
        return "--bits must be 8, 16 or 32";
    }
    if (image.channels == 1 && bits == 32) {
        return "a grey picture is saved at 8 or 16 bits; 32 bits holds colour pictures";
    }
    if (image.channels == 3 && bits != 32) {
        return "a colour picture is saved at 32 bits only (the filter turns its colours into grey)";
    }
    return {};
}

int defaultSaveDepth(const Image& image) { return image.channels == 3 ? 32 : image.bits; }

int32_t savePicture(const Module& module, const Image& image, int bits, const std::string& fitsPath) {
    SaveSource source{&image, bits, {}, 0};
    source.buffer.assign(static_cast<std::size_t>(image.width) * 4 + 4, 0);
    BitmapDescriptor bitmap{image.width, image.height, bits, kHostOrientationTopDown, colorOrderFor(bits)};
    SaveRequest request{};
    request.fileName = fitsPath.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = bits;
    request.userData1 = reinterpret_cast<uintptr_t>(&source);
    request.beginSave = beginSave;
    request.endSave = endSave;
    request.fetchRows = fetchRows;
    return module.save(&request);
}

}  // namespace fitshost
