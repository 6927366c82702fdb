// The RICE_1 decoder against CFITSIO's Rice coder: streams CFITSIO encodes
// decode to what CFITSIO decodes them to, for every width, block kind and
// tail length; damaged and random streams end in a fault or in values of
// the width, never in a read past the input.
#include <fitsio.h>
// fitsio2.h declares CFITSIO's internal coders without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::int32_t>;
using fitshost::tiles::decodeRice;
using fitshost::tiles::Fault;

// The range of values a width holds, as the decoder produces them.
std::int32_t lowest(int bytepix) { return bytepix == 1 ? 0 : bytepix == 2 ? INT16_MIN : INT32_MIN; }
std::int32_t highest(int bytepix) { return bytepix == 1 ? 255 : bytepix == 2 ? INT16_MAX : INT32_MAX; }

// CFITSIO's encoder for the width; the values must be in its range.
Bytes encode(const Values& values, int bytepix, int blockSize) {
    Bytes out(values.size() * 5 + 64);
    const int n = int(values.size());
    const int room = int(out.size());
    int written = -1;
    if (bytepix == 1) {
        std::vector<signed char> v(values.begin(), values.end());
        written = fits_rcomp_byte(v.data(), n, out.data(), room, blockSize);
    } else if (bytepix == 2) {
        std::vector<short> v(values.begin(), values.end());
        written = fits_rcomp_short(v.data(), n, out.data(), room, blockSize);
    } else {
        Values v = values;
        written = fits_rcomp(v.data(), n, out.data(), room, blockSize);
    }
    EXPECT_GT(written, 0) << "CFITSIO did not encode";
    out.resize(std::size_t(std::max(written, 0)));
    return out;
}

// CFITSIO's decoder for the width, its values read as the decoder's are.
Values cfitsioDecode(Bytes bytes, int bytepix, int blockSize, std::size_t count) {
    Values values(count);
    const int n = int(count);
    const int size = int(bytes.size());
    int status = -1;
    if (bytepix == 1) {
        std::vector<unsigned char> v(count);
        status = fits_rdecomp_byte(bytes.data(), size, v.data(), n, blockSize);
        std::copy(v.begin(), v.end(), values.begin());
    } else if (bytepix == 2) {
        std::vector<unsigned short> v(count);
        status = fits_rdecomp_short(bytes.data(), size, v.data(), n, blockSize);
        std::transform(v.begin(), v.end(), values.begin(), [](unsigned short u) { return std::int16_t(u); });
    } else {
        std::vector<unsigned int> v(count);
        status = fits_rdecomp(bytes.data(), size, v.data(), n, blockSize);
        std::transform(v.begin(), v.end(), values.begin(), [](unsigned int u) { return std::int32_t(u); });
    }
    EXPECT_EQ(status, 0) << "CFITSIO did not decode";
    return values;
}

struct Decoded {
    Fault fault;
    Values values;
};

// Ours, from a copy of exactly the stream's size so that ASan sees a read
// past it.
Decoded decode(const Bytes& bytes, int bytepix, int blockSize, std::size_t count) {
    const Bytes exact(bytes);
    Decoded d{nullptr, Values(count, 0x5A5A5A5A)};
    d.fault = decodeRice(exact, bytepix, blockSize, d.values);
    return d;
}

// Data shaped to make the encoder choose each kind of block.
enum class Kind { kConstant, kSmooth, kSpiky, kNoise, kExtremes, kMixed };

const char* name(Kind kind) {
    switch (kind) {
        case Kind::kConstant: return "Constant";
        case Kind::kSmooth: return "Smooth";
        case Kind::kSpiky: return "Spiky";
        case Kind::kNoise: return "Noise";
        case Kind::kExtremes: return "Extremes";
        case Kind::kMixed: return "Mixed";
    }
    return "?";
}

Values make(Kind kind, int bytepix, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    const std::int64_t lo = lowest(bytepix), hi = highest(bytepix);
    const auto clamp = [&](std::int64_t v) { return std::int32_t(std::clamp(v, lo, hi)); };
    std::uniform_int_distribution<std::int64_t> any(lo, hi);
    std::uniform_int_distribution<int> step(-3, 3);
    Values v(count);
    std::int64_t level = (lo + hi) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        switch (kind) {
            // All equal: every block's differences are zero.
            case Kind::kConstant: v[i] = clamp(hi - 7); break;
            // Small steps: low FS codes.
            case Kind::kSmooth:
                level = std::clamp<std::int64_t>(level + step(random), lo + 3, hi - 3);
                v[i] = clamp(level);
                break;
            // A flat level with a spike in about one block of 128 values in
            // two: low FS codes for the spike, whose unary run is then
            // longer than the decoder's 64-bit buffer.
            case Kind::kSpiky:
                v[i] = clamp(level + (random() % 256 == 0 ? std::int64_t(1 + random() % 120) : 0));
                break;
            // Uniform over the whole width: high-entropy blocks.
            case Kind::kNoise: v[i] = std::int32_t(any(random)); break;
            // The range's ends next to each other: differences that wrap.
            case Kind::kExtremes: {
                const std::int64_t ends[] = {lo, hi, lo + 1, hi - 1, 0};
                v[i] = std::int32_t(ends[random() % 5]);
                break;
            }
            // Runs of each of the above, so that one stream changes kind
            // from block to block.
            case Kind::kMixed: {
                const std::size_t phase = (i / 40) % 4;
                v[i] = phase == 0   ? clamp(lo + 9)
                       : phase == 1 ? clamp(lo + 9 + std::int64_t(i % 40) * step(random))
                       : phase == 2 ? std::int32_t(any(random))
                                    : (i % 2 ? std::int32_t(lo) : std::int32_t(hi));
                break;
            }
        }
    }
    return v;
}

struct RoundTrip {
    int bytepix;
    Kind kind;
};

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << "bytepix " << r.bytepix << ", " << name(r.kind); }

class RiceRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RiceRoundTrip, DecodesWhatCfitsioEncodesAsCfitsioDecodesIt) {
    const auto [bytepix, kind] = GetParam();
    for (const int blockSize : {16, 32, 7, 128}) {
        for (const std::size_t count : {1u, 2u, 7u, 31u, 33u, 1000u}) {
            SCOPED_TRACE(::testing::Message() << "block " << blockSize << ", " << count << " values");
            const Values original = make(kind, bytepix, count, unsigned(count * 31 + unsigned(blockSize)));
            const Bytes stream = encode(original, bytepix, blockSize);
            const Decoded ours = decode(stream, bytepix, blockSize, count);
            ASSERT_EQ(ours.fault, nullptr) << ours.fault;
            EXPECT_EQ(ours.values, cfitsioDecode(stream, bytepix, blockSize, count));
            EXPECT_EQ(ours.values, original);

            // Bytes after the stream are not the tile's.
            Bytes padded = stream;
            padded.insert(padded.end(), {0x00, 0xFF, 0x13});
            EXPECT_EQ(decode(padded, bytepix, blockSize, count).values, original);
        }
    }
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    for (const int bytepix : {1, 2, 4})
        for (const Kind kind :
             {Kind::kConstant, Kind::kSmooth, Kind::kSpiky, Kind::kNoise, Kind::kExtremes, Kind::kMixed})
            cases.push_back({bytepix, kind});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Widths, RiceRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) {
                             return "Bytepix" + std::to_string(p.param.bytepix) + name(p.param.kind);
                         });

// Every prefix of a stream is missing bits of some value: the encoder
// writes no byte beyond the one holding the last value's last bit.
TEST(Rice, EveryTruncationIsAFault) {
    for (const int bytepix : {1, 2, 4}) {
        for (const Kind kind : {Kind::kConstant, Kind::kSpiky, Kind::kNoise, Kind::kMixed}) {
            SCOPED_TRACE(::testing::Message() << "bytepix " << bytepix << ", " << name(kind));
            const Values original = make(kind, bytepix, 170, 5);
            const Bytes stream = encode(original, bytepix, 32);
            for (std::size_t size = 0; size < stream.size(); ++size) {
                const Decoded d =
                    decode(Bytes(stream.begin(), stream.begin() + long(size)), bytepix, 32, 170);
                ASSERT_NE(d.fault, nullptr) << "kept " << size << " of " << stream.size() << " bytes";
                EXPECT_STREQ(d.fault, "Rice data ends early");
            }
        }
    }
}

// Bits written most significant first, for streams no encoder makes.
class BitWriter {
public:
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= std::uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    void zeros(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) put(0, 1);
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

TEST(Rice, RefusesStreamsNoEncoderWrites) {
    struct Case {
        const char* what;
        int bytepix;
        Bytes stream;
        std::size_t count;
        const char* fault;
    };
    const auto stream = [](int bytepix, auto&& write) {
        BitWriter w;
        w.put(0, 8 * bytepix);  // the first value
        write(w);
        return w.bytes();
    };
    std::vector<Case> cases;
    // Five FS bits hold codes up to 31; 26 is the largest a 32-bit block has.
    for (const int code : {27, 31})
        cases.push_back({"FS code above 26", 4,
                         stream(4, [&](BitWriter& w) { w.put(std::uint64_t(code), 5); }), 4,
                         "Rice block has an FS code above the largest"});
    // fs = 13 in a 16-bit block leaves 3 bits for the high part: 8 zeros
    // make a difference of 17 bits.
    cases.push_back({"16-bit difference of 17 bits", 2,
                     stream(2,
                            [](BitWriter& w) {
                                w.put(14, 4);
                                w.zeros(8);
                                w.put(1, 1);
                                w.put(0, 13);
                            }),
                     1, "Rice difference is wider than its values"});
    // The same width at fs = 0: a run of 65536 zeros, far longer than the
    // bit buffer, is refused while it is read.
    cases.push_back({"16-bit unary run of 2^16", 2,
                     stream(2,
                            [](BitWriter& w) {
                                w.put(1, 4);
                                w.zeros(65536);
                                w.put(1, 1);
                            }),
                     1, "Rice difference is wider than its values"});
    // An 8-bit block at fs = 5: 8 zeros before the 1.
    cases.push_back({"8-bit difference of 9 bits", 1,
                     stream(1,
                            [](BitWriter& w) {
                                w.put(6, 3);
                                w.zeros(8);
                                w.put(1, 1);
                                w.put(0, 5);
                            }),
                     1, "Rice difference is wider than its values"});
    // A unary run that only ends with the input.
    cases.push_back({"unary run to the end", 4,
                     stream(4,
                            [](BitWriter& w) {
                                w.put(1, 5);
                                w.zeros(200);
                            }),
                     1, "Rice data ends early"});
    cases.push_back({"no first value", 4, Bytes{0x01, 0x02, 0x03}, 1, "Rice data ends early"});
    cases.push_back({"first value only", 2, Bytes{0x01, 0x02}, 1, "Rice data ends early"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.stream, c.bytepix, 16, c.count);
        ASSERT_NE(d.fault, nullptr);
        EXPECT_STREQ(d.fault, c.fault);
    }
}

TEST(Rice, TheWidestDifferenceOfAWidthDecodes) {
    // At fs = 0 the whole mapped difference is in unary; the largest a
    // width allows is 2^bits - 1 zeros and then the 1, which stands for
    // the difference -2^(bits-1).
    struct Case {
        int bytepix;
        std::size_t zeros;
        std::int32_t value;  // the first value 0 plus that difference
    };
    for (const Case c : {Case{1, 255, 128}, Case{2, 65535, INT16_MIN}}) {
        SCOPED_TRACE(::testing::Message() << "bytepix " << c.bytepix);
        BitWriter w;
        w.put(0, 8 * c.bytepix);
        w.put(1, c.bytepix == 1 ? 3 : 4);
        w.zeros(c.zeros);
        w.put(1, 1);
        const Decoded d = decode(w.bytes(), c.bytepix, 16, 1);
        ASSERT_EQ(d.fault, nullptr) << d.fault;
        EXPECT_EQ(d.values, Values{c.value});
    }
}

TEST(Rice, RefusesParametersOutsideTheConvention) {
    const Bytes stream = encode({1, 2, 3}, 2, 16);
    Values out(3);
    for (const int bytepix : {0, 3, 8, -2})
        EXPECT_STREQ(decodeRice(stream, bytepix, 16, out), "Rice BYTEPIX must be 1, 2 or 4");
    for (const int blockSize : {0, -1, INT32_MIN})
        EXPECT_STREQ(decodeRice(stream, 2, blockSize, out), "Rice BLOCKSIZE must be at least 1");
}

TEST(Rice, AnEmptyTileReadsNothing) { EXPECT_EQ(decodeRice({}, 4, 32, {}), nullptr); }

// Random bytes under random parameters: a fault, or every value decoded
// within the width, the same on a second run and over a shorter tile.
TEST(Rice, RandomBytesEndInAFaultOrInValuesOfTheWidth) {
    std::mt19937 random(20261226);
    std::size_t decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        const int bytepix = std::array{1, 2, 4}[random() % 3];
        const int blockSize = int(random() % 40) + 1;
        Bytes stream(random() % 300);
        // Mostly zero bits in some rounds, so that long unary runs and zero
        // blocks come up as often as high-entropy ones.
        const unsigned density = random() % 4;
        for (auto& b : stream) {
            b = std::uint8_t(random());
            for (unsigned k = 0; k < density; ++k) b &= std::uint8_t(random());
        }
        const std::size_t count = random() % 600;
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const Decoded first = decode(stream, bytepix, blockSize, count);
        Values again(count, -1);
        ASSERT_EQ(decodeRice(Bytes(stream), bytepix, blockSize, again), first.fault);
        if (first.fault != nullptr) continue;
        ++decoded;
        EXPECT_EQ(again, first.values);
        for (const std::int32_t v : first.values) {
            ASSERT_GE(v, lowest(bytepix));
            ASSERT_LE(v, highest(bytepix));
        }
        const std::size_t half = count / 2;
        const Decoded prefix = decode(stream, bytepix, blockSize, half);
        ASSERT_EQ(prefix.fault, nullptr);
        EXPECT_TRUE(std::equal(prefix.values.begin(), prefix.values.end(), first.values.begin()));
    }
    EXPECT_GT(decoded, 100u) << "too few random streams decoded to test the values";
}

}  // namespace
