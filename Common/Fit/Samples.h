// Sample conversions between the file's big-endian samples and what the
// host receives or gives, all in place in the caller's buffer.
#pragma once

#include <cstdint>

namespace fitsfilter {

// The widest vector instruction level that both the processor and the
// operating system support; the page-sized loops run the matching variant.
enum class VectorLevel : int32_t { kBaseline, kV2, kV3 };

// Asked afresh on every call: the module keeps no state between calls.
VectorLevel detectVectorLevel();

// The signed minimum and maximum of a page's samples.
struct SampleRange {
    int32_t minimum;
    int32_t maximum;
};

// ---- Loading 16-bit pages ------------------------------------------------

// Turns count big-endian signed 16-bit samples s in place into native
// unsigned s + 32768 (the sample with its top bit flipped, which is what a
// page delivers unless its range calls for the stretch) and returns their
// signed minimum and maximum (32767 and -32768 for none). Decoding and
// flipping in the pass that reads the page leaves nothing more to do for
// most pages.
SampleRange decode16AndRange(uint8_t* samples, int64_t count, VectorLevel level = VectorLevel::kBaseline);

// The per-page mapping of decoded samples to what the host receives: a
// stretch of s - minimum onto 0..65535 when the range is 1..2047, otherwise
// the decoded sample as it stands.
class Grey16 {
public:
    explicit Grey16(SampleRange range, VectorLevel level = VectorLevel::kBaseline);
    // Converts width decoded samples of one row in place.
    void convertRow(uint8_t* row, int32_t width) const;

private:
    int32_t lowest_;  // the decoded minimum, minimum + 32768
    bool stretch_;
    // The stretch computed in doubles, which vectorises, as
    // trunc((131070 d + bias) x reciprocal); used only when it gave every
    // entry of table_ exactly, so that the table stays the definition.
    bool arithmetic_ = false;
    double bias_ = 0;        // range + 0.5
    double reciprocal_ = 0;  // 1 / (2 range)
    VectorLevel level_;
    uint16_t table_[2048];  // MulDiv(d, 65535, range) for d in 0..range
};

// ---- Loading 32-bit pages ------------------------------------------------

// Turns count (at least one) big-endian 32-bit samples into native order in
// place and returns their signed minimum and maximum.
SampleRange swap32AndRange(uint8_t* samples, int64_t count, VectorLevel level = VectorLevel::kBaseline);

// The per-page mapping of signed 32-bit samples onto grey levels 0..255,
// each delivered as v | v << 8 | v << 16. Range and offset are 64-bit so
// that every page maps, however far apart its values lie.
class Grey32 {
public:
    explicit Grey32(SampleRange range, VectorLevel level = VectorLevel::kBaseline);
    void convertRow(uint8_t* row, int32_t width) const;
    // The grey level of one sample; exposed for tests.
    uint32_t level(int32_t sample) const;

private:
    double scale_;   // 255 / range rounded to float, widened
    double offset_;  // trunc(-minimum x scale)
    VectorLevel level_;
};

// ---- Saving --------------------------------------------------------------

// Host 16-bit samples (low byte first) become big-endian s - 32768.
void encodeRow16(uint8_t* row, int32_t width);

// Host pixels b0, b1, b2, b3 become the big-endian 32-bit value
// 11 b0 + 59 b1 + 30 b2, for rowBytes / 4 pixels.
void encodeRow32(uint8_t* row, int32_t rowBytes);

}  // namespace fitsfilter
