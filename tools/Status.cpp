/*
 * Turns a status code into a sentence for the user. describeStatus takes the first source that has
 * an answer: the file system, then a second reading of the file's headers, then a fixed text for
 * the code. The second reading opens the file itself and walks from unit to unit, working out from
 * each header how many data bytes to skip before the next. When it finds no cause it returns
 * nothing, and the fixed text is used. statusName stands apart and gives the constant's name.
 */
#include "tools/Status.hpp"

#include "host/filter.h"
#include "tools/Errors.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace fitstool {
namespace {

constexpr std::size_t kCardLength = 80;
constexpr std::size_t kBlockLength = 2880;
constexpr int kMaxUnitsLookedAt = 1000;

// What the tool finds when it reads a header unit again to explain a refusal.
struct UnitHeader {
    bool primary = false;
    std::string xtension;          // value of XTENSION, blanks trimmed
    std::optional<long long> bitpix;
    // -1 means the card is missing or unreadable, which is kept apart from a true NAXIS = 0.
    long long naxis = -1;
    // Indexed by axis number, so axes[3] is NAXIS3 and slot 0 stays unused. An absent axis reads
    // as 0.
    long long axes[10] = {};
    long long pcount = 0;
    long long gcount = 1;
    bool ended = false;            // an END card was found
};

// Removes apostrophes as well as blanks, so a quoted, blank-padded 'IMAGE   ' becomes IMAGE. The
// result is a view into the argument's characters.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// Expects a whole 80-character card, whose value field starts at column 11. The copy into a string
// gives strtoll the terminator a card lacks. A field of "16 / bits" gives 16; one that does not
// begin with a number gives nullopt.
std::optional<long long> cardInteger(std::string_view card)
{
    std::string value(trim(card.substr(10, 70)));
    if (auto slash = value.find('/'); slash != std::string::npos) value.resize(slash);
    const char* begin = value.c_str();
    char* end = nullptr;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin) return std::nullopt;
    return v;
}

// Reads one header unit at the stream's position (a block boundary); leaves
// the stream at the first block after the header.
std::optional<UnitHeader> readUnit(std::ifstream& in, bool primary)
{
    UnitHeader unit;
    unit.primary = primary;
    char card[kCardLength];
    std::size_t cards = 0;
    while (in.read(card, kCardLength)) {
        ++cards;
        std::string_view c(card, kCardLength);
        std::string_view key = trim(c.substr(0, 8));
        bool valued = c.substr(8, 2) == "= ";
        // Tested before valued, because an END card has no value indicator and would be skipped.
        if (key == "END") {
            unit.ended = true;
            break;
        }
        if (!valued) continue;
        if (key == "XTENSION") {
            std::string_view v = c.substr(10, 70);
            if (auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
            unit.xtension = std::string(trim(v));
        } else if (key == "BITPIX") {
            unit.bitpix = cardInteger(c);
        } else if (key == "NAXIS") {
            unit.naxis = cardInteger(c).value_or(-1);
        } else if (key.size() > 5 && key.substr(0, 5) == "NAXIS") {
            // NAXIS3 gives 3. atoi returns 0 for a suffix that is not a number, and the range test
            // then keeps the index inside axes.
            int n = std::atoi(std::string(key.substr(5)).c_str());
            if (n >= 1 && n <= 9) unit.axes[n] = cardInteger(c).value_or(0);
        } else if (key == "PCOUNT") {
            unit.pcount = cardInteger(c).value_or(0);
        } else if (key == "GCOUNT") {
            unit.gcount = cardInteger(c).value_or(1);
        }
    }
    if (!unit.ended) return unit;
    // cards includes END. After 10 cards, 2880 - 800 = 2080 bytes remain in the block; after 36
    // the outer remainder turns 2880 into 0, so that no data block is skipped.
    std::size_t rest = (kBlockLength - (cards * kCardLength) % kBlockLength) % kBlockLength;
    in.seekg(static_cast<std::streamoff>(rest), std::ios::cur);
    return unit;
}

// Size of the unit's data before padding, or -1 when the axes are negative or too large. A 16-bit
// image of 100 by 50 gives 2 * 1 * (5000 + 0) = 10000.
long long dataBytes(const UnitHeader& u)
{
    if (!u.bitpix || u.naxis <= 0) return u.pcount;
    long long n = 1;
    for (long long i = 1; i <= u.naxis && i <= 9; ++i) {
        // Dividing tests the limit of 2^40 elements before the multiplication, so n cannot
        // overflow; the zero test comes first to avoid dividing by zero.
        if (u.axes[i] < 0 || (u.axes[i] != 0 && n > (1LL << 40) / u.axes[i])) return -1;
        n *= u.axes[i];
    }
    long long bits = *u.bitpix < 0 ? -*u.bitpix : *u.bitpix;
    return (bits / 8) * u.gcount * (n + u.pcount);
}

bool isFitsSignature(const char* card)
{
    std::string_view c(card, kCardLength);
    if (c.substr(0, 10) != "SIMPLE  = ") return false;
    return trim(c.substr(10, 20)) == "T";
}

std::string bitpixText(long long bitpix)
{
    std::string text = "BITPIX " + std::to_string(bitpix);
    if (bitpix == -32 || bitpix == -64) text += " (floating point)";
    return text;
}

// The message for a refusal of a file being read, with what a second look
// at its headers shows, or nothing when the look explains nothing more.
std::optional<std::string> explainRefusal(int32_t status, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    char first[kCardLength];
    if (!in.read(first, kCardLength)) {
        if (status == kStatusReadFailed || status == kStatusBadFormat) {
            return "not a FITS file: it is shorter than one 80-byte header card";
        }
        return std::nullopt;
    }
    if (!isFitsSignature(first)) {
        if (status == kStatusBadFormat) return "not a FITS file: the first card is not SIMPLE = T";
        return std::nullopt;
    }
    // The signature check consumed the first card, and readUnit must start at a block boundary for
    // its padding count to be right.
    in.seekg(0);
    int unitIndex = 0;
    while (unitIndex < kMaxUnitsLookedAt) {
        auto unit = readUnit(in, unitIndex == 0);
        if (!unit) break;
        const std::string where = unitIndex == 0 ? std::string("the primary header")
                                                 : "extension " + std::to_string(unitIndex);
        if (!unit->ended) {
            if (status == kStatusReadFailed) return "read failed: " + where + " has no END card before the file ends (truncated file?)";
            break;
        }
        // The primary header has no XTENSION to test, so it counts as an image by its position.
        const bool image = unitIndex == 0 || unit->xtension.rfind("IMAGE", 0) == 0;
        if (status == kStatusBadDepth && image && unit->bitpix && *unit->bitpix != 8 &&
            *unit->bitpix != 16 && *unit->bitpix != 32) {
            return bitpixText(*unit->bitpix) + " is not supported (" + where +
                   "); only 8, 16 and 32 can be read";
        }
        if (status == kStatusNoAxes && unitIndex == 0 && unit->naxis == 0) {
            return "no image: the primary header has NAXIS = 0";
        }
        if (status == kStatusBadFormat && unitIndex == 0 && unit->axes[3] > 1) {
            return "the primary image has a third axis (NAXIS3 = " + std::to_string(unit->axes[3]) +
                   ") at " + bitpixText(unit->bitpix.value_or(0)) + "; planes are read only at BITPIX 8";
        }
        if (status == kStatusExtraAxis && image) {
            for (int axis = 3; axis <= 9; ++axis) {
                // A primary image may hold planes along its third axis at BITPIX 8, and a third
                // axis at other depths is reported above under kStatusBadFormat, so for the
                // primary header the search starts at axis 4.
                if (axis == 3 && unitIndex == 0) continue;
                if (unit->axes[axis] > 1) {
                    return where + " has NAXIS" + std::to_string(axis) + " = " +
                           std::to_string(unit->axes[axis]) +
                           ": images of more than two dimensions are not supported";
                }
            }
        }
        long long bytes = dataBytes(*unit);
        if (bytes < 0) break;
        // Data fills whole blocks: 10000 bytes round up to 4 * 2880 = 11520, and 0 stays 0.
        long long padded = (bytes + static_cast<long long>(kBlockLength) - 1) /
                           static_cast<long long>(kBlockLength) * static_cast<long long>(kBlockLength);
        in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
        // Seeking past the end of a file need not fail, so peek is what notices that no further
        // unit follows or that the data was cut short.
        if (!in || in.peek() == std::char_traits<char>::eof()) break;
        ++unitIndex;
    }
    return std::nullopt;
}

// The last resort when nothing more exact is known. direction changes the text for kStatusBadDepth
// alone.
std::string baseMessage(int32_t status, Direction direction)
{
    switch (status) {
    case kStatusNoMemory:
        return "out of memory: the filter could not allocate its buffers (is the page too large?)";
    case kStatusWriteFailed:
        return "write failed: the output file could not be written in full (disk full?)";
    case kStatusReadFailed:
        return "read failed: the file ends before its headers or pixel data do (truncated file?)";
    case kStatusNoFileName:
        return "no file name was given to the loader";
    case kStatusBadFormat:
        return "not a readable FITS image: the first card is not SIMPLE = T, or a primary image "
               "other than 8-bit has a third axis";
    case kStatusOpenFailed:
        return "cannot open the file";
    case kStatusExtraAxis:
        return "an axis after the second is larger than 1: images of more than two dimensions "
               "are not supported";
    case kStatusCreateFailed:
        return "cannot create the output file";
    case kStatusBadDepth:
        return direction == Direction::Reading
                   ? "unsupported BITPIX: only 8, 16 and 32 bits per sample can be read"
                   : "unsupported depth: only 8, 16 and 32 bits per sample can be written";
    case kStatusNoAxes:
        return "no image: a header has NAXIS = 0, or an extension is not an IMAGE extension";
    case kHostStatusBadRow:
        return "the filter asked for a row outside the image";
    case kHostStatusNoMemory:
        return "out of memory: the tool could not allocate the image";
    case kHostStatusWriteFailed:
        return "the tool could not write a delivered row to its output";
    case kStatusOk:
        return "success";
    default:
        return "the filter failed with an unknown status";
    }
}

} // namespace

// Returns an empty string for a code outside this list, the kHostStatus values included.
std::string statusName(int32_t status)
{
    switch (status) {
    case kStatusOk: return "kStatusOk";
    case kStatusNoMemory: return "kStatusNoMemory";
    case kStatusWriteFailed: return "kStatusWriteFailed";
    case kStatusReadFailed: return "kStatusReadFailed";
    case kStatusNoFileName: return "kStatusNoFileName";
    case kStatusBadFormat: return "kStatusBadFormat";
    case kStatusOpenFailed: return "kStatusOpenFailed";
    case kStatusExtraAxis: return "kStatusExtraAxis";
    case kStatusCreateFailed: return "kStatusCreateFailed";
    case kStatusBadDepth: return "kStatusBadDepth";
    case kStatusNoAxes: return "kStatusNoAxes";
    default: return "";
    }
}

// The sources run from most to least specific, and a later one is tried only while message is
// still empty.
std::string describeStatus(int32_t status, const std::string& path, Direction direction)
{
    std::string message;
    std::error_code ec;
    if (direction == Direction::Reading) {
        // A directory may open and then fail to read, so both codes are examined here. A read
        // failure on an existing regular file leaves message empty and goes on to the header
        // check, which can name the unit.
        if (status == kStatusOpenFailed || status == kStatusReadFailed) {
            if (!std::filesystem::exists(path, ec)) {
                message = "cannot open the file: it does not exist";
            } else if (std::filesystem::is_directory(path, ec)) {
                message = "cannot read the file: it is a directory";
            } else if (status == kStatusOpenFailed) {
                message = "cannot open the file: permission denied or not a regular file";
            }
        }
        if (message.empty()) {
            message = explainRefusal(status, path).value_or("");
        }
    } else if (status == kStatusCreateFailed) {
        message = "cannot create the output file: its folder is missing or not writable";
    }
    if (message.empty()) {
        message = baseMessage(status, direction);
    }
    return message + " (status " + std::to_string(status) + ")";
}

} // namespace fitstool
