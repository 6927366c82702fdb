#include "Common/Fit/Samples.h"

#include <cstring>

#include "platform/muldiv.h"

namespace fitsfilter {

namespace {

inline uint16_t loadNative16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline uint32_t loadNative32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeNative32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t readBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void writeBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

Range16 swap16AndRange(uint8_t* samples, int64_t count) {
    int32_t minimum = INT16_MAX;
    int32_t maximum = INT16_MIN;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = samples + 2 * i;
        const uint16_t v = readBe16(p);
        storeNative16(p, v);
        const int32_t s = int16_t(v);
        minimum = s < minimum ? s : minimum;
        maximum = s > maximum ? s : maximum;
    }
    return {minimum, maximum};
}

Grey16::Grey16(Range16 range) : minimum_(range.minimum), table_{} {
    const int32_t span = range.maximum - range.minimum;
    stretch_ = span >= 1 && span <= 2047;
    if (!stretch_) return;
    for (int32_t d = 0; d <= span; ++d) table_[d] = uint16_t(MulDiv(d, 65535, span));
}

void Grey16::convertRow(uint8_t* row, int32_t width) const {
    if (stretch_) {
        for (int32_t i = 0; i < width; ++i) {
            uint8_t* p = row + 2 * i;
            storeNative16(p, table_[int16_t(loadNative16(p)) - minimum_]);
        }
    } else {
        for (int32_t i = 0; i < width; ++i) {
            uint8_t* p = row + 2 * i;
            storeNative16(p, uint16_t(loadNative16(p) ^ 0x8000u));
        }
    }
}

Range32 swap32AndRange(uint8_t* samples, int64_t count) {
    int32_t minimum = int32_t(readBe32(samples));
    int32_t maximum = minimum;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = samples + 4 * i;
        const uint32_t v = readBe32(p);
        storeNative32(p, v);
        const int32_t s = int32_t(v);
        minimum = s < minimum ? s : minimum;
        maximum = s > maximum ? s : maximum;
    }
    return {minimum, maximum};
}

Grey32::Grey32(Range32 range) {
    const int64_t span = int64_t{range.maximum} - range.minimum;
    flat_ = span == 0;
    scale_ = flat_ ? 0.0f : float(255.0 / double(span));
    offset_ = int64_t(double(-int64_t{range.minimum}) * double(scale_));
}

uint32_t Grey32::level(int32_t sample) const {
    if (flat_) return 0;
    const int64_t v = int64_t(double(sample) * double(scale_)) + offset_;
    return v < 0 ? 0u : v > 255 ? 255u : uint32_t(v);
}

void Grey32::convertRow(uint8_t* row, int32_t width) const {
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 4 * i;
        const uint32_t v = level(int32_t(loadNative32(p)));
        storeNative32(p, v | v << 8 | v << 16);
    }
}

void encodeRow16(uint8_t* row, int32_t width) {
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 2 * i;
        const uint16_t host = uint16_t(p[0] | p[1] << 8);
        writeBe16(p, uint16_t(host + 0x8000u));
    }
}

void encodeRow32(uint8_t* row, int32_t rowBytes) {
    for (int32_t i = 0; i + 4 <= rowBytes; i += 4) {
        uint8_t* p = row + i;
        writeBe32(p, 11u * p[0] + 59u * p[1] + 30u * p[2]);
    }
}

}  // namespace fitsfilter
