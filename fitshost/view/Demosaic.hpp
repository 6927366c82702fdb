// Colour from a one-shot-colour camera's frame: a mosaic in which each
// pixel saw one of red, green or blue through a 2 x 2 pattern of filters
// (a Bayer pattern), made into a picture with all three at every pixel.
//
// The method is gradient-corrected linear interpolation (5 x 5 kernels): a
// missing colour is the bilinear mean of its neighbours of that colour,
// corrected by the Laplacian of the colour the pixel did see, scaled by a
// fixed gain (1/2 for green at red or blue, 5/8 for red or blue at green,
// 3/4 for red at blue and blue at red). Colours rise and fall together at
// the edges of real scenes, so the colour a pixel saw says where an edge
// lies between the samples of the others: edges come out markedly sharper
// than bilinear interpolation's, with far less colour fringing, while a
// flat picture or an affine ramp is reproduced exactly, as bilinear
// reproduces them (on smooth gradients whose colours do not change
// together the correction costs a little: errors of a few parts in ten
// thousand). Being linear, with no choice of direction per pixel, it
// costs a handful of additions per sample in loops the compiler
// vectorises, and any row can be computed from the five around it, so rows
// are shared among threads without seams. Edge-directed methods (choosing
// between horizontal and vertical interpolation per pixel) gain a little
// more on fine detail at several times the cost and with branchy inner
// loops; a viewer's conversion is better served by this one.
//
// Coordinates: pictures here are top-down (row 0 is the top row as
// shown), x to the right. A pattern names the colours of the picture's
// top-left 2 x 2 cell, left to right, then top to bottom: RGGB is red at
// (0, 0), green at (1, 0) and (0, 1), blue at (1, 1); the cell repeats
// over the picture.
#pragma once

#include "fitshost/base/Budget.hpp"
#include "fitshost/archive/HeaderCards.hpp"
#include "fitshost/pictures/Image.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fitshost {

enum class BayerPattern : uint8_t { Rggb, Bggr, Grbg, Gbrg };

// The colours, as channel indices of an RGB picture.
inline constexpr int kRed = 0;
inline constexpr int kGreen = 1;
inline constexpr int kBlue = 2;

// "RGGB", "BGGR", "GRBG" or "GBRG", in either case; nothing for any other
// text (other mosaics, a pattern written with blanks inside).
[[nodiscard]] std::optional<BayerPattern> parseBayerPattern(std::string_view text);
[[nodiscard]] const char* bayerPatternName(BayerPattern pattern);

// The colour (kRed, kGreen, kBlue) of pixel (x, y) of a mosaic whose cell
// at (0, 0) is `pattern`; any x and y, negative ones too.
[[nodiscard]] int bayerColour(BayerPattern pattern, int64_t x, int64_t y);

// ---- What a file says ------------------------------------------------------

enum class RowOrder {
    BottomUp,  // FITS's own convention: the file's first row is the picture's bottom row
    TopDown,   // ROWORDER = 'TOP-DOWN': the file's first row is the picture's top row
};

// A mosaic as a FITS header describes it, every term in the file's own
// order (x along NAXIS1, y counting rows as they are stored, the file's
// first row being y = 0):
//
//   colour of stored pixel (x, y) = pattern's cell at (x + xOffset, y + yOffset)
//
// BAYERPAT is the pattern of the data as stored, read from the file's first
// pixel, and XBAYROFF and YBAYROFF move the pattern's origin by whole
// pixels in the same order (they say where a cropped frame began on the
// sensor). ROWORDER only says where the stored rows are shown. Only the
// offsets' parity matters, so whether an offset is read as added to the
// pixel's coordinates or to the pattern's gives the same colours.
//
// This is what the capture programs that write these keywords mean: they
// write the sensor's readout order, top row first, with ROWORDER =
// 'TOP-DOWN', and the pattern as that readout starts; a program that turns
// such a file the FITS way up (BOTTOM-UP) flips the pattern's rows with it.
// Tying the pattern to the stored data rather than to a screen makes a
// file's description independent of how any one viewer shows it.
struct MosaicLayout {
    BayerPattern pattern = BayerPattern::Rggb;  // BAYERPAT
    int64_t xOffset = 0;                        // XBAYROFF
    int64_t yOffset = 0;                        // YBAYROFF
    RowOrder rowOrder = RowOrder::BottomUp;     // ROWORDER
};

// The layout a header gives: nothing without a BAYERPAT that names one of
// the four patterns. XBAYROFF and YBAYROFF default to 0 (their integer
// values read by the filter's card rules); ROWORDER is TOP-DOWN only when
// it says so, and bottom-up (FITS's convention) otherwise.
[[nodiscard]] std::optional<MosaicLayout> mosaicLayoutOf(const HeaderCards& header);

// The pattern at the top-left of the picture as shown, top-down, for a
// page of `height` rows stored as `layout` says: the file's first row
// shown at the top (TOP-DOWN) or at the bottom (BOTTOM-UP, where the
// shown top row is the stored row height - 1).
[[nodiscard]] BayerPattern shownPattern(const MosaicLayout& layout, int32_t height);

// ---- Demosaicing ------------------------------------------------------------

// Makes the width x height mosaic at `mosaic` (top-down, `stride` samples
// from one row to the next, its top-left cell `pattern`) into interleaved
// red, green, blue at `rgb` (`rgbStride` samples a row, at least 3 x
// width), of the same sample type, on `threads` threads (0: every core,
// through the worker pool). 16-bit samples are in native byte order.
//
// Integer results are rounded to the nearest value and clamped to the
// type's range (the correction overshoots at hard edges, as any sharpening
// does). Floating-point results are not clamped: they are physical values.
//
// Borders: the mosaic is mirrored about its first and last rows and
// columns (without repeating them), which keeps the pattern's parity, so
// the kernels see samples of the right colours everywhere; a flat picture
// stays flat to its corners. A picture 2 pixels wide or high is mirrored
// the same way. A picture 1 pixel wide or high holds at most two of the
// colours and is not a mosaic that can be made colour: each pixel becomes
// grey at its own value.
//
// Blanks (NaN, floating point only): a blank pixel stays blank (all three
// colours NaN). Its neighbours are not made blank by it: where a kernel
// would read a blank sample, the missing colour is instead the mean of the
// valid samples of that colour among the pixel's nearest neighbours (the
// 3 x 3 ones: left and right, above and below, or the four diagonals,
// whichever hold that colour), without the gradient correction, which
// an incomplete ring of samples would bias. Only where all of those are
// blank too is that colour NaN. A pixel's result therefore depends on its
// 5 x 5 neighbourhood alone, blanks or not: pixels more than two away from
// any blank are exactly what they would be without it. Integer mosaics
// have no blanks here: a page with BLANK is converted to floating point
// (BLANK as NaN) first.
//
// Throws std::invalid_argument for negative sizes, short strides or null
// pointers (an empty picture does nothing), and std::bad_alloc.
void demosaic(const uint8_t* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              uint8_t* rgb, std::size_t rgbStride, unsigned threads = 0);
void demosaic(const uint16_t* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              uint16_t* rgb, std::size_t rgbStride, unsigned threads = 0);
void demosaic(const float* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              float* rgb, std::size_t rgbStride, unsigned threads = 0);

// A grey picture of 8 or 16 bits (the mosaic, top-down, its top-left cell
// `pattern`) made into a colour picture of the same depth, charged to
// `budget` when one is given; `what` names the page in a refusal. Throws
// std::invalid_argument for a picture that is not grey, and what
// Image::allocate throws.
[[nodiscard]] Image demosaicImage(const Image& mosaic, BayerPattern pattern, MemoryBudget* budget,
                                  const std::string& what, unsigned threads = 0);

}  // namespace fitshost
