// Header cards: 80 bytes of ASCII, columns counted from 1; keyword in
// columns 1-8, value field in columns 11-80.
#pragma once

#include <cstdint>
#include <string_view>

#include "Common/io/Kernel.h"

namespace fitsfilter {

inline constexpr int32_t kCardSize = 80;
inline constexpr int32_t kBlockSize = 2880;
inline constexpr int32_t kValueColumn = 10;  // 0-based index of column 11

// The BITPIX values the filter reads and writes: 8, 16 and 32.
[[nodiscard]] constexpr bool isSupportedDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 32;
}

struct Card {
    char bytes[kCardSize];
};

// Keywords as the 8-byte fields they occupy in columns 1-8.
namespace keyword {
inline constexpr char kSimple[] = "SIMPLE  ";
inline constexpr char kBitpix[] = "BITPIX  ";
inline constexpr char kNaxis[] = "NAXIS   ";
inline constexpr char kNaxis1[] = "NAXIS1  ";
inline constexpr char kNaxis2[] = "NAXIS2  ";
inline constexpr char kNaxis3[] = "NAXIS3  ";
inline constexpr char kExtend[] = "EXTEND  ";
inline constexpr char kEnd[] = "END     ";
inline constexpr char kXtension[] = "XTENSION";
}  // namespace keyword

// Reads the next 80 bytes of the file into card: kStatusOk, or
// kStatusReadFailed when the kernel returned any other count.
[[nodiscard]] Status readCard(int32_t handle, Card& card);

// True when columns 1-8 equal the 8-byte keyword field.
[[nodiscard]] bool hasKeyword(const Card& card, const char (&field)[9]);

// The decimal integer at the start of the value field: leading white space
// skipped, an optional sign, then digits up to the first other character or
// column 80. No digits give 0; magnitudes beyond 32 bits saturate.
[[nodiscard]] int32_t cardInteger(const Card& card);

// The first run of value-field characters containing none of delimiters;
// empty when the value field holds only delimiters.
[[nodiscard]] std::string_view cardToken(const Card& card, std::string_view delimiters);

// True when the first blank-delimited token of the value field starts with T.
[[nodiscard]] bool cardIsTrue(const Card& card);

}  // namespace fitsfilter
