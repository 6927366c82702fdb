// The PLIO_1 decoder against CFITSIO's line-list coder (pl_p2li, pl_l2pi):
// lists CFITSIO makes decode to the image they were made from, hand-made
// lists of both header formats decode as pl_l2pi decodes them, and
// damaged lists end in a fault, never in a read past the input.
#include <fitsio.h>
// fitsio2.h declares CFITSIO's internal coders without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::int32_t>;
using Words = std::vector<std::int16_t>;
using fitshost::tiles::decodePlio;
using fitshost::tiles::Fault;

// One instruction word: opcode in bits 12-15, data in bits 0-11.
constexpr std::int16_t op(int code, int data) { return std::int16_t(std::uint16_t(code << 12 | data)); }
enum : int {
    kZeros = 0,
    kSetHigh = 1,
    kAdd = 2,
    kSubtract = 3,
    kHighs = 4,
    kZerosThenHigh = 5,
    kAddPut = 6,
    kSubtractPut = 7
};

// A list in the current format: a 7-word header, then the instructions;
// the length counts both.
Words list(const Words& instructions) {
    const int length = 7 + int(instructions.size());
    Words words{0, 7, -100, std::int16_t(length % 32768), std::int16_t(length / 32768), 0, 0};
    words.insert(words.end(), instructions.begin(), instructions.end());
    return words;
}

// The same instructions behind the old three-word header.
Words oldList(const Words& instructions) {
    Words words{0, 0, std::int16_t(3 + instructions.size())};
    words.insert(words.end(), instructions.begin(), instructions.end());
    return words;
}

// As the heap stores them: big-endian.
Bytes bytes(const Words& words) {
    Bytes out;
    for (const std::int16_t w : words) {
        out.push_back(std::uint8_t(std::uint16_t(w) >> 8));
        out.push_back(std::uint8_t(std::uint16_t(w) & 0xFF));
    }
    return out;
}

Words cfitsioEncode(Values pixels) {
    Words words(4 * pixels.size() + 64);
    const int length = pl_p2li(pixels.data(), 1, words.data(), int(pixels.size()));
    EXPECT_GT(length, 0);
    words.resize(std::size_t(std::max(length, 0)));
    return words;
}

// pl_l2pi reads the list without bounds: only for lists whose length is
// their size. The word added after the list is read only when the list
// ends halfway through setting the high value.
Values cfitsioDecode(Words words, std::size_t count) {
    words.push_back(0);
    Values out(count, 0x5A5A5A5A);
    pl_l2pi(words.data(), 1, out.data(), int(count));
    return out;
}

struct Decoded {
    Fault fault;
    Values values;
};

// Ours, from a copy of exactly the list's size so that ASan sees a read
// past it.
Decoded decode(const Bytes& in, std::size_t count) {
    const Bytes exact(in);
    Decoded d{nullptr, Values(count, 0x5A5A5A5A)};
    d.fault = decodePlio(exact, d.values);
    return d;
}

// Images of runs (some longer than one instruction's 4095), single pixels,
// small steps up and down, and values up to 2^24 - 1.
Values image(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Values v;
    std::int32_t previous = 0;
    while (v.size() < count) {
        const std::size_t left = count - v.size();
        const auto length = [&](std::size_t most) {
            return std::min<std::size_t>(1 + random() % most, left);
        };
        switch (random() % 6) {
            case 0: v.insert(v.end(), length(6000), 0); break;
            case 1: v.insert(v.end(), length(6000), previous = std::int32_t(random() % (1 << 24))); break;
            case 2: v.push_back(previous = std::int32_t(random() % (1 << 24))); break;
            case 3:
                previous = std::clamp(previous + std::int32_t(random() % 8191) - 4095, 1, (1 << 24) - 1);
                v.push_back(previous);
                break;
            case 4: v.insert(v.end(), length(3), previous); break;
            case 5: v.push_back(0); break;
        }
    }
    return v;
}

TEST(Plio, DecodesWhatCfitsioEncodesAsCfitsioDecodesIt) {
    for (const std::size_t count : {1u, 2u, 3u, 100u, 4096u, 5000u, 40000u}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(::testing::Message() << count << " pixels, seed " << seed);
            const Values original = image(count, seed);
            const Words words = cfitsioEncode(original);
            const Decoded ours = decode(bytes(words), count);
            ASSERT_EQ(ours.fault, nullptr) << ours.fault;
            EXPECT_EQ(ours.values, cfitsioDecode(words, count));
            EXPECT_EQ(ours.values, original);
        }
    }
    // The largest value the convention codes, alone, in runs, and beside 0.
    for (const Values& original : {Values{(1 << 24) - 1}, Values(9000, (1 << 24) - 1),
                                   Values{0, (1 << 24) - 1, 0, 1, (1 << 24) - 1, (1 << 24) - 2}}) {
        const Words words = cfitsioEncode(original);
        EXPECT_EQ(decode(bytes(words), original.size()).values, original);
    }
}

// Hand-made lists, each decoded as pl_l2pi decodes it and to the values
// written out, in both header formats where the header does not matter.
TEST(Plio, HandMadeListsDecodeAsCfitsioDecodesThem) {
    struct Case {
        const char* what;
        Words instructions;
        std::size_t count;
        Values expected;
    };
    const Case cases[] = {
        {"each instruction",
         {op(kHighs, 2), op(kZeros, 1), op(kAdd, 4), op(kZerosThenHigh, 3), op(kSubtract, 2), op(kHighs, 1),
          op(kAddPut, 7), op(kSubtractPut, 9), op(kSetHigh, 5), 2, op(kHighs, 2)},
         12,
         {1, 1, 0, 0, 0, 5, 3, 10, 1, 8197, 8197, 0}},
        {"the list ends before the tile: zeros", {op(kHighs, 3)}, 6, {1, 1, 1, 0, 0, 0}},
        {"no instructions at all", {}, 3, {0, 0, 0}},
        {"the list covers more than the tile: cut", {op(kHighs, 3), op(kAddPut, 5)}, 2, {1, 1}},
        {"a run cut at the tile's end", {op(kZeros, 1), op(kZerosThenHigh, 4000)}, 3, {0, 0, 0}},
        {"runs of 0 write nothing",
         {op(kZeros, 0), op(kHighs, 0), op(kZerosThenHigh, 0), op(kHighs, 1)},
         2,
         {1, 0}},
        {"one high value after no zeros", {op(kAdd, 2), op(kZerosThenHigh, 1)}, 2, {3, 0}},
        {"the high word is signed", {op(kSetHigh, 5), -1, op(kHighs, 2)}, 2, {-4091, -4091}},
        {"the high value may go below 0",
         {op(kSubtractPut, 3), op(kSubtract, 4095), op(kHighs, 1)},
         2,
         {-2, -4097}},
        {"the longest runs",
         {op(kZeros, 4095), op(kHighs, 4095)},
         8190,
         [] {
             Values v(8190, 1);
             std::fill_n(v.begin(), 4095, 0);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (old ? ", old header" : ""));
            const Words words = old ? oldList(c.instructions) : list(c.instructions);
            const Decoded ours = decode(bytes(words), c.count);
            ASSERT_EQ(ours.fault, nullptr) << ours.fault;
            EXPECT_EQ(ours.values, c.expected);
            EXPECT_EQ(ours.values, cfitsioDecode(words, c.count));
        }
    }
}

TEST(Plio, HeaderFieldsAreReadAsDeclared) {
    // A header longer than seven words: the instructions start after it.
    Words longer{
        0, 9, -100, 12, 0, 0, 0, op(kHighs, 7), op(kHighs, 7), op(kHighs, 2), op(kZeros, 1), op(kHighs, 1)};
    // A length beyond 2^15 words, split into its 15-bit halves.
    Words instructions(40000, op(kAddPut, 1));
    Words wide = list(instructions);
    ASSERT_EQ(wide[4], 1);
    // An odd byte after the words is not part of the list.
    Bytes odd = bytes(list({op(kHighs, 2)}));
    odd.push_back(0x40);

    EXPECT_EQ(decode(bytes(longer), 5).values, (Values{1, 1, 0, 1, 0}));
    const Decoded w = decode(bytes(wide), 40000);
    ASSERT_EQ(w.fault, nullptr) << w.fault;
    EXPECT_EQ(w.values.back(), 40001);
    EXPECT_EQ(w.values, cfitsioDecode(wide, 40000));
    EXPECT_EQ(decode(odd, 3).values, (Values{1, 1, 0}));
}

TEST(Plio, RefusesListsThatDoNotParse) {
    struct Case {
        const char* what;
        Bytes in;
        const char* fault;
    };
    // Past INT32_MAX: 2^27 - 1 from the largest high word, then enough
    // additions of 4095 to pass 2^31; and the same below INT32_MIN.
    Words above{op(kSetHigh, 4095), 32767};
    Words below{op(kSetHigh, 0), -32768};
    above.insert(above.end(), 491642, op(kAdd, 4095));
    below.insert(below.end(), 491642, op(kSubtract, 4095));
    above.push_back(op(kHighs, 1));
    below.push_back(op(kHighs, 1));
    Words claimsMore = list({op(kHighs, 1)});
    claimsMore[3] = 9;
    Words shortLength = list({op(kHighs, 1)});
    shortLength[3] = 6;
    Words shortHeader = list({op(kHighs, 1)});
    shortHeader[1] = 4;
    Words negativeHeader = list({op(kHighs, 1)});
    negativeHeader[1] = -3;
    Words negativeLength = list({op(kHighs, 1)});
    negativeLength[3] = -8;
    const Case cases[] = {
        {"nothing", {}, "PLIO list header is cut short"},
        {"five bytes", {0, 0, 0, 7, 0xFF}, "PLIO list header is cut short"},
        {"a new header of four words", bytes({0, 7, -100, 4}), "PLIO list header is cut short"},
        {"a header length of 4", bytes(shortHeader), "PLIO list header is shorter than its fields"},
        {"a negative header length", bytes(negativeHeader), "PLIO list header is shorter than its fields"},
        {"a length inside the header", bytes(shortLength), "PLIO list is shorter than its header"},
        {"a negative length", bytes(negativeLength), "PLIO list is shorter than its header"},
        {"an old length of 2", bytes({0, 0, 2}), "PLIO list is shorter than its header"},
        {"a length past the words", bytes(claimsMore), "PLIO list is longer than its data"},
        {"an old length past the words", bytes({0, 0, 5, op(kHighs, 1)}),
         "PLIO list is longer than its data"},
        {"opcode 8", bytes(list({op(kHighs, 1), std::int16_t(0x8001)})),
         "PLIO list holds an unknown instruction"},
        {"opcode 15", bytes(list({std::int16_t(-1)})), "PLIO list holds an unknown instruction"},
        {"a high value without its second word", bytes(list({op(kSetHigh, 1)})),
         "PLIO list ends inside an instruction"},
        {"a value above INT32_MAX", bytes(list(above)), "PLIO value is outside the 32-bit range"},
        {"a value below INT32_MIN", bytes(list(below)), "PLIO value is outside the 32-bit range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.in, 4);
        ASSERT_NE(d.fault, nullptr);
        EXPECT_STREQ(d.fault, c.fault);
    }
    // A value out of range that never reaches the tile is no fault.
    Words outside = list({op(kHighs, 2), op(kSetHigh, 0), -32768});
    outside.insert(outside.end(), 491642, op(kSubtract, 4095));
    outside.push_back(op(kHighs, 1));
    EXPECT_EQ(decode(bytes(outside), 2).fault, nullptr);
}

TEST(Plio, EveryTruncationIsAFault) {
    const Bytes whole = bytes(cfitsioEncode(image(3000, 9)));
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const Decoded d = decode(Bytes(whole.begin(), whole.begin() + long(size)), 3000);
        ASSERT_NE(d.fault, nullptr) << "kept " << size << " of " << whole.size() << " bytes";
    }
}

// Random instructions behind a well-formed header decode as pl_l2pi
// decodes them, whenever ours accepts them; random bytes as a whole end in
// a fault or in a tile, the same on a second run and over a shorter tile.
TEST(Plio, RandomListsDecodeAsCfitsioDecodesThemOrFault) {
    std::mt19937 random(20261226);
    std::size_t decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        Words instructions(random() % 120);
        for (auto& w : instructions) {
            // Opcodes 0-7 with data mostly small, so that the tile fills
            // unevenly; now and then an opcode above 7.
            const int code = random() % 50 == 0 ? 8 + int(random() % 8) : int(random() % 8);
            const int data = random() % 3 == 0 ? int(random() % 4096) : int(random() % 20);
            w = op(code, data);
        }
        const std::size_t count = random() % 3000;
        const bool wholeRandom = round % 3 == 0;
        Words words = list(instructions);
        Bytes in = bytes(words);
        if (wholeRandom) {
            in.resize(random() % 64);
            for (auto& b : in) b = std::uint8_t(random());
            if (in.size() >= 6 && random() % 2) in[4] = in[5] = 0;  // an old header, now and then
        }

        const Decoded first = decode(in, count);
        Values again(count, -1);
        ASSERT_EQ(decodePlio(Bytes(in), again), first.fault);
        if (first.fault != nullptr) continue;
        ++decoded;
        EXPECT_EQ(again, first.values);
        const Decoded prefix = decode(in, count / 2);
        ASSERT_EQ(prefix.fault, nullptr);
        EXPECT_TRUE(std::equal(prefix.values.begin(), prefix.values.end(), first.values.begin()));
        if (!wholeRandom) {
            EXPECT_EQ(first.values, cfitsioDecode(words, count));
        }
    }
    EXPECT_GT(decoded, 500u) << "too few random lists decoded to compare them";
}

}  // namespace
