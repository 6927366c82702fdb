#include "Common/io/Card.h"

namespace fitsfilter {

Status readCard(int32_t handle, Card& card) {
    return kernelRead(handle, card.bytes, kCardSize) == kCardSize ? kStatusOk : kStatusReadFailed;
}

bool hasKeyword(const Card& card, const char (&field)[9]) { return kernelCompare(card.bytes, field, 8) == 0; }

namespace {

constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int32_t cardInteger(const Card& card) {
    const char* c = card.bytes + kValueColumn;
    const char* const end = card.bytes + kCardSize;
    while (c != end && isSpace(*c)) ++c;
    bool negative = false;
    if (c != end && (*c == '+' || *c == '-')) {
        negative = *c == '-';
        ++c;
    }
    // The limit is 2^31 for a negative value, 2^31 - 1 otherwise; the
    // accumulator stops growing once it passes it.
    const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (; c != end && isDigit(*c); ++c) {
        magnitude = magnitude * 10 + (*c - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return int32_t(negative ? -magnitude : magnitude);
}

std::string_view cardToken(const Card& card, std::string_view delimiters) {
    const std::string_view field(card.bytes + kValueColumn, kCardSize - kValueColumn);
    const size_t begin = field.find_first_not_of(delimiters);
    if (begin == std::string_view::npos) return {};
    const size_t end = field.find_first_of(delimiters, begin);
    // Built from the pointer rather than by substr, whose range check would
    // pull the C++ runtime into an unoptimised module.
    return std::string_view(field.data() + begin,
                            (end == std::string_view::npos ? field.size() : end) - begin);
}

bool cardIsTrue(const Card& card) {
    const std::string_view token = cardToken(card, " ");
    return !token.empty() && token.front() == 'T';
}

}  // namespace fitsfilter
