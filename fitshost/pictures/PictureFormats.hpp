// The picture formats behind readPicture and writePicture. Each format
// lives in its own folder (png/, pnm/) behind the same two functions, and
// shares the row store below.
#pragma once

#include "fitshost/base/Files.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/pictures/PictureRows.hpp"
#include "fitshost/input/PictureInput.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fitshost {

// A pixel count beyond which the tool refuses to allocate a bitmap: 2^31
// samples of 16 bits is already 4 GiB.
inline constexpr std::size_t kMaxSamples = std::size_t{1} << 31;

// Storage for a picture's rows as a reader produces them, in order. The
// bitmap grows (and its charge to the budget with it) by doubling as rows
// arrive, so that memory follows the data a file really holds rather than
// the size its header declares.
class RowStore {
public:
    // Sets `image`'s layout, with no rows yet; throws ToolError when the
    // layout has no pixels or more than kMaxSamples samples.
    RowStore(Image& image, int32_t width, int32_t height, int channels, int bits, MemoryBudget& budget,
             const std::string& what);
    // Storage for row y; rows are asked for in order 0, 1, ... Throws
    // ToolError when the budget or the memory runs out.
    [[nodiscard]] uint8_t* row(int32_t y);
    // The bitmap's data with at least its first `end` bytes allocated, for
    // readers that fill it in pieces smaller than a row; on the same terms.
    // The pointer is valid until the next call.
    [[nodiscard]] uint8_t* bytes(std::size_t end);
    // Every row at once, for readers that need them all from the start.
    void allocateAll();
    // Reserves address space for the whole picture without touching it, so
    // that growth never copies: memory is still only taken (and charged) as
    // rows arrive. For inputs whose size bounds the picture; where the
    // system refuses the reservation, growth copies instead.
    void reserveAddressSpace() noexcept;

private:
    void growTo(std::size_t bytes);

    Image& image_;
    MemoryBudget& budget_;
    std::string what_;
};

// Each format reads from a PictureInput (its kind already told) and writes
// to a path. Readers charge the picture to `budget` and throw ToolError
// (kExitFile) naming the input.
namespace png {
[[nodiscard]] Image read(PictureInput& input, MemoryBudget& budget);
// Through the host's own encoder (png/PngEncoder.hpp), at options' level and
// threads.
void write(const Image& image, const std::string& path, const WriteOptions& options);
// The same for a picture described by PngPicture, whose rows may be drawn
// as they are encoded (PngPicture::rows).
void write(const PngPicture& picture, const std::string& path, const WriteOptions& options);
}  // namespace png

// PGM, PPM and PAM, binary forms. PAM holds every layout of Image, alpha
// included (tuple types GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA); PGM
// holds grey and PPM colour, neither of them alpha: there a pixel whose
// alpha is 0 is written black (0 in every channel) and any other alpha is
// ignored. A grey picture written as PPM repeats its grey in the three
// colours; a colour picture is refused as PGM. The reader keeps grey or
// colour and drops alpha.
namespace pnm {
[[nodiscard]] Image read(PictureInput& input, MemoryBudget& budget);
void write(const Image& image, const std::string& path, FileKind kind);

// Writes a page as PGM, PPM or PAM row by row, each row at its place in
// the file whatever the order the rows come in, so that the picture never
// exists whole. `path` must be a file that can be written at any position
// (a regular file). Every failure throws ToolError (kExitFile) naming
// `path` and the system's reason.
class RowWriter final : public PictureRows {
public:
    RowWriter(std::string path, FileKind kind);
    ~RowWriter() override;
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // A grey page (PictureRows' rows).
    void begin(int32_t width, int32_t height, int bits) override;
    // A page of `channels` interleaved samples a pixel, laid out as
    // Image's; row() then takes width x channels samples. A layout the
    // kind cannot hold is refused as write() refuses it.
    void begin(int32_t width, int32_t height, int channels, int bits);
    void row(int32_t y, const uint8_t* samples) override;
    // Checks that every row came and closes the file.
    void finish();

private:
    void put(const uint8_t* bytes, std::size_t size, uint64_t at);

    std::string path_;
    FileKind kind_;
    int fd_ = -1;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int channels_ = 1;
    int bits_ = 8;
    int32_t rows_ = 0;
    std::size_t headerBytes_ = 0;
    std::vector<uint8_t> line_;
};
}  // namespace pnm

}  // namespace fitshost
