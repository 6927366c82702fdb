/*
 * Turns a status code into a message for the user, from the most specific source to the most
 * general. When reading, the path itself is checked first for open and read failures, then the
 * primary header is scanned for the card that fits the status, and last comes a fixed text per
 * status. When writing, the file is not looked at. Each source leaves the message empty if it has
 * nothing to say, which hands over to the next, and the numeric status is appended in every case.
 */
#include "fitshost/module/Statuses.hpp"

#include "Common/io/Card.h"
#include "host/filter.h"
#include "host/kernel.h"
#include "fitshost/base/Errors.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace fitshost {
namespace {

namespace card = fitsfilter;

// Cards of the primary header read before the look gives up: ten thousand
// blocks.
constexpr int32_t kMaxCardsLookedAt = 36 * 10000;

// What the primary header holds, read through the kernel with the module's
// own card reader: only what a refusal's status already points at, never a
// second judgement of the file.
struct PrimaryHeader {
    int64_t fileSize = 0;
    bool signature = false;  // the first card is "SIMPLE  = " with a true value
    bool ended = false;      // an END card was found
    // Empty means no BITPIX card was seen, which differs from a card that holds 0.
    std::optional<int32_t> bitpix;
    // Starts at -1 so that a header without a NAXIS card is not reported as having NAXIS = 0.
    int32_t naxis = -1;
    // Indexed by the axis number, so element 0 is unused. An axis without a card stays 0 and
    // passes the later tests for a length above 1.
    int32_t axes[10] = {};  // NAXISn for n = 1..9
};

// Overwrites the first blank after NAXIS, so axis 3 gives "NAXIS3  ", still padded to the eight
// characters of a keyword field. There is room for one digit here, so axis must be 1 to 9.
bool hasAxisKeyword(const card::Card& c, int axis) {
    char field[9] = "NAXIS   ";
    field[5] = static_cast<char>('0' + axis);
    return card::hasKeyword(c, field);
}

// Returns nothing only if the file cannot be opened. Otherwise the result holds whatever was found
// before the scan stopped, and the caller must check signature and ended before relying on the
// card values.
std::optional<PrimaryHeader> readPrimaryHeader(const std::string& path) {
    const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    if (handle == -1) return std::nullopt;
    PrimaryHeader header;
    // Seeking to the end yields the size; the second seek goes back so that the first card is read
    // from offset 0.
    header.fileSize = kernelSeek(handle, 0, kSeekEnd);
    kernelSeek(handle, 0, kSeekStart);
    card::Card c{};
    if (card::readCard(handle, c) == kStatusOk) {
        header.signature = kernelCompare(c.bytes, "SIMPLE  = ", 10) == 0 && card::cardIsTrue(c);
    }
    // The first card is already consumed, so this starts at the second. Without a valid signature
    // no further card is read and the fields keep their defaults. A failed read, such as at the
    // end of a truncated file, leaves the loop with ended still false.
    for (int32_t n = 0; header.signature && n < kMaxCardsLookedAt && card::readCard(handle, c) == kStatusOk;
         ++n) {
        if (card::hasKeyword(c, card::keyword::kEnd)) {
            header.ended = true;
            break;
        }
        if (card::hasKeyword(c, card::keyword::kBitpix)) {
            // If a keyword is repeated, the last card before END wins.
            header.bitpix = card::cardInteger(c);
        } else if (card::hasKeyword(c, card::keyword::kNaxis)) {
            header.naxis = card::cardInteger(c);
        } else {
            for (int axis = 1; axis <= 9; ++axis) {
                if (hasAxisKeyword(c, axis)) header.axes[axis] = card::cardInteger(c);
            }
        }
    }
    kernelClose(handle);
    return header;
}

std::string bitpixText(int32_t bitpix) {
    std::string text = "BITPIX " + std::to_string(bitpix);
    if (bitpix == -32 || bitpix == -64) text += " (floating point)";
    return text;
}

// The message for a refusal of a file being read, when its primary header
// tells more than the status alone; nothing otherwise (the refusal may come
// from an extension, which the look does not reach).
std::optional<std::string> explainRefusal(int32_t status, const std::string& path) {
    // The checks below go from the file's size to its signature, its END card and then single
    // values, because each one means something only if those before it passed. Each also requires
    // a matching status, so that an oddity in the header is not blamed for an unrelated refusal.
    const auto header = readPrimaryHeader(path);
    if (!header) return std::nullopt;
    if (header->fileSize < card::kCardSize) {
        if (status == kStatusReadFailed || status == kStatusBadFormat) {
            return "not a FITS file: it is shorter than one 80-byte header card";
        }
        return std::nullopt;
    }
    if (!header->signature) {
        if (status == kStatusBadFormat) return "not a FITS file: the first card is not SIMPLE = T";
        return std::nullopt;
    }
    if (!header->ended) {
        if (status == kStatusReadFailed) {
            return "read failed: the primary header has no END card before the file ends (truncated file?)";
        }
        return std::nullopt;
    }
    const std::optional<int32_t> bitpix = header->bitpix;
    // A supported depth here means the primary header did not cause this status, so the general
    // message is used. With BITPIX -32 the text starts "BITPIX -32 (floating point) is not
    // supported".
    if (status == kStatusBadDepth && bitpix && !fitsfilter::isSupportedDepth(*bitpix)) {
        return bitpixText(*bitpix) + " is not supported (the primary header); only 8, 16 and 32 can be read";
    }
    if (status == kStatusNoAxes && header->naxis == 0) return "no image: the primary header has NAXIS = 0";
    // The signature is known to be good at this point, so a bad format can be put down to the
    // third axis. NAXIS3 = 3 with BITPIX 16 is reported with both numbers; NAXIS3 = 1 is not
    // reported.
    if (status == kStatusBadFormat && header->axes[3] > 1) {
        return "the primary image has a third axis (NAXIS3 = " + std::to_string(header->axes[3]) + ") at " +
               bitpixText(bitpix.value_or(0)) + "; planes are read only at BITPIX 8";
    }
    if (status == kStatusExtraAxis) {
        // Names the first axis longer than 1: with NAXIS4 = 1 and NAXIS5 = 2 the message is about
        // NAXIS5. The third axis is left out because it is explained under the bad format status
        // above.
        for (int axis = 4; axis <= 9; ++axis) {
            if (header->axes[axis] > 1) {
                return "the primary header has NAXIS" + std::to_string(axis) + " = " +
                       std::to_string(header->axes[axis]) +
                       ": images of more than two dimensions are not supported";
            }
        }
    }
    return std::nullopt;
}

// The last resort, so it must return some text for every value, including codes it does not know.
// Direction matters only for the depth status, whose wording differs between reading and writing.
std::string baseMessage(int32_t status, Direction direction) {
    switch (status) {
        case kStatusNoMemory:
            return "out of memory: the filter could not allocate its buffers (is the page too large?)";
        case kStatusWriteFailed:
            return "write failed: the output file could not be written in full (disk full?)";
        case kStatusReadFailed:
            return "read failed: the file ends before its headers or pixel data do (truncated file?)";
        case kStatusNoFileName: return "no file name was given to the loader";
        case kStatusBadFormat:
            return "not a readable FITS image: the first card is not SIMPLE = T, or a primary image "
                   "other than 8-bit has a third axis";
        case kStatusOpenFailed: return "cannot open the file";
        case kStatusExtraAxis:
            return "an axis after the second is larger than 1: images of more than two dimensions "
                   "are not supported";
        case kStatusCreateFailed: return "cannot create the output file";
        case kStatusBadDepth:
            return direction == Direction::Reading
                       ? "unsupported BITPIX: only 8, 16 and 32 bits per sample can be read"
                       : "unsupported depth: only 8, 16 and 32 bits per sample can be written";
        case kStatusNoAxes:
            return "no image: a header has NAXIS = 0, or an extension is not an IMAGE extension";
        case kHostStatusBadRow: return "the filter asked for a row outside the image";
        case kHostStatusNoMemory: return "out of memory: the tool could not allocate the image";
        case kHostStatusWriteFailed: return "the tool could not write a delivered row to its output";
        case kStatusOk: return "success";
        default: return "the filter failed with an unknown status";
    }
}

}  // namespace

// The host's own callback codes have no case here and give "" like any unknown code, although they
// do have a message in baseMessage.
std::string statusName(int32_t status) {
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

std::string describeStatus(int32_t status, const std::string& path, Direction direction) {
    std::string message;
    std::error_code ec;
    if (direction == Direction::Reading) {
        // These two statuses can come from the path rather than the contents, so the file system
        // is asked before the header. A read failure on an existing file that is no directory
        // leaves the message empty, and the header scan below gets its turn.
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

}  // namespace fitshost
