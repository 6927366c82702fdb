// The card rules every header reader relies on: the integer at the start of
// the value field, the first token between delimiters, the logical test,
// the keyword comparison and the one-card read. Each card lives in a block
// of exactly 80 bytes, so a rule that looks past column 80 is caught by
// AddressSanitizer.
#include "Common/io/Card.h"
#include "fake/FakeKernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using fitsfilter::Card;
using fitsfilter::cardInteger;
using fitsfilter::cardIsTrue;
using fitsfilter::cardToken;
using ::testing::IsEmpty;

// The card text cut or padded with blanks to 80 bytes, on the heap.
std::unique_ptr<Card> makeCard(std::string_view text) {
    auto card = std::make_unique<Card>();
    std::memset(card->bytes, ' ', sizeof card->bytes);
    std::memcpy(card->bytes, text.data(), std::min(text.size(), sizeof card->bytes));
    return card;
}

// "NAXIS1  = " followed by the value field text from column 11.
std::unique_ptr<Card> valueCard(std::string_view field) {
    return makeCard("NAXIS1  = " + std::string(field));
}

// The value field text placed so that its last character is in column 80.
std::unique_ptr<Card> fieldEndingAtColumn80(std::string_view tail) {
    std::string field(70 - tail.size(), ' ');
    field += tail;
    return valueCard(field);
}

class CardTest : public ::testing::Test {
protected:
    fake::KernelScope k;
};

struct IntegerCase {
    const char* name;
    std::string card;  // the whole card, padded to 80 with blanks
    std::int32_t expected;
};

TEST_F(CardTest, IntegerRules) {
    const IntegerCase cases[] = {
        {"right-justified with comment", "NAXIS1  =                  100 / comment", 100},
        {"fixed format at column 30", "NAXIS1  =                   42", 42},
        {"blanks then plus sign", "NAXIS1  =   +16", 16},
        {"negative", "BITPIX  =                  -32", -32},
        {"stops at the decimal point", "NAXIS1  = 12.9", 12},
        {"stops at a slash", "NAXIS1  = 7/comment", 7},
        {"blank value field", "NAXIS1  =", 0},
        {"equals in column 9, digits from column 10", "NAXIS1  =100", 0},
        {"value taken from column 11 whatever 9-10 hold", "NAXIS1  XX55", 55},
        {"digits in columns 1-10 are not the value", "NAXIS12345", 0},
        {"logical is not a number", "SIMPLE  =                    T", 0},
        {"quoted string is not a number", "XTENSION= '12'", 0},
        {"plus without digits", "NAXIS1  = +", 0},
        {"minus without digits", "NAXIS1  = -", 0},
        {"sign then blank then digits", "NAXIS1  = - 5", 0},
        {"two signs", "NAXIS1  = +-5", 0},
        {"minus zero", "NAXIS1  = -0", 0},
        {"INT32_MAX exactly", "NAXIS1  = 2147483647", INT32_MAX},
        {"one past INT32_MAX saturates", "NAXIS1  = 2147483648", INT32_MAX},
        {"INT32_MIN exactly", "NAXIS1  = -2147483648", INT32_MIN},
        {"one below INT32_MIN saturates", "NAXIS1  = -2147483649", INT32_MIN},
        {"twenty nines saturate", "NAXIS1  = 99999999999999999999", INT32_MAX},
        {"twenty nines negative saturate", "NAXIS1  = -99999999999999999999", INT32_MIN},
        {"64-bit wrap is not taken", "NAXIS1  = 18446744073709551617", INT32_MAX},
        {"many leading zeros", "NAXIS1  = 000000000000000000000000000042", 42},
    };
    for (const IntegerCase& c : cases) {
        EXPECT_EQ(cardInteger(*makeCard(c.card)), c.expected) << c.name << ": [" << c.card << "]";
    }
}

TEST_F(CardTest, IntegerSkipsEveryKindOfWhiteSpace) {
    for (const char* space : {"\t", "\n", "\v", "\f", "\r", " \t\n\v\f\r "}) {
        EXPECT_EQ(cardInteger(*valueCard(std::string(space) + "42")), 42) << int(space[0]);
        EXPECT_EQ(cardInteger(*valueCard(std::string(space) + "-42")), -42) << int(space[0]);
    }
    // A sign must be followed by digits at once.
    EXPECT_EQ(cardInteger(*valueCard("-\t42")), 0);
    // Other control characters end the number before it starts.
    EXPECT_EQ(cardInteger(*valueCard("\x01"
                                     "42")),
              0);
}

TEST_F(CardTest, IntegerDigitsReachingColumn80) {
    EXPECT_EQ(cardInteger(*fieldEndingAtColumn80("12345678")), 12345678);
    EXPECT_EQ(cardInteger(*fieldEndingAtColumn80("-9")), -9);
    // A field of 70 digits saturates and ends at column 80.
    EXPECT_EQ(cardInteger(*valueCard(std::string(70, '9'))), INT32_MAX);
    // Only a sign in column 80, or only blanks to the end.
    EXPECT_EQ(cardInteger(*fieldEndingAtColumn80("+")), 0);
    EXPECT_EQ(cardInteger(*fieldEndingAtColumn80(" ")), 0);
}

struct TokenCase {
    const char* name;
    std::string card;
    std::string_view delimiters;
    std::string_view expected;
};

TEST_F(CardTest, TokenRules) {
    const TokenCase cases[] = {
        {"padded string", "XTENSION= 'IMAGE   '           / extension", " '", "IMAGE"},
        {"closed right after E", "XTENSION= 'IMAGE'", " '", "IMAGE"},
        {"other type", "XTENSION= 'BINTABLE'", " '", "BINTABLE"},
        {"blank only keeps the quote", "XTENSION= 'IMAGE   '", " ", "'IMAGE"},
        {"leading blanks skipped", "EXTEND  =                    T / c", " ", "T"},
        {"all blanks", "XTENSION=", " '", ""},
        {"all delimiters", "XTENSION= ''' ' '' '", " '", ""},
        {"columns 1-10 are not the field", "ABCDEFGHIJX", " ", "X"},
        {"nothing before column 11", "ABCDEFGHIJ", " ", ""},
    };
    for (const TokenCase& c : cases) {
        const auto card = makeCard(c.card);
        EXPECT_EQ(cardToken(*card, c.delimiters), c.expected) << c.name << ": [" << c.card << "]";
    }
}

TEST_F(CardTest, TokenReachingColumn80EndsThere) {
    const auto card = fieldEndingAtColumn80("'IMAGE");
    const std::string_view token = cardToken(*card, " '");
    EXPECT_EQ(token, "IMAGE");
    EXPECT_EQ(token.data() + token.size(), card->bytes + fitsfilter::kCardSize);

    // A field with no delimiter at all is one token of 70 characters.
    const auto full = valueCard(std::string(70, 'A'));
    EXPECT_EQ(cardToken(*full, " '").size(), 70u);
}

TEST_F(CardTest, TrueRules) {
    const struct {
        const char* card;
        bool expected;
    } cases[] = {
        {"SIMPLE  =                    T", true},
        {"SIMPLE  = T", true},
        {"SIMPLE  = TRUE", true},
        {"SIMPLE  =                    T/comment", true},
        {"SIMPLE  =                    T / conforms", true},
        {"SIMPLE  =                    F", false},
        {"SIMPLE  =                    t", false},
        {"SIMPLE  = 'T'", false},
        {"SIMPLE  =", false},
        {"SIMPLE  T", false},  // column 9, not the value field
    };
    for (const auto& c : cases) EXPECT_EQ(cardIsTrue(*makeCard(c.card)), c.expected) << "[" << c.card << "]";
    EXPECT_TRUE(cardIsTrue(*fieldEndingAtColumn80("T")));
}

TEST_F(CardTest, KeywordComparesAllEightBytesCaseSensitively) {
    using namespace fitsfilter::keyword;
    EXPECT_TRUE(hasKeyword(*makeCard("NAXIS   = 2"), kNaxis));
    EXPECT_FALSE(hasKeyword(*makeCard("NAXIS1  = 2"), kNaxis));
    EXPECT_FALSE(hasKeyword(*makeCard("NAXIS   = 2"), kNaxis1));
    EXPECT_FALSE(hasKeyword(*makeCard("naxis   = 2"), kNaxis));
    EXPECT_FALSE(hasKeyword(*makeCard(" NAXIS  = 2"), kNaxis));
    EXPECT_TRUE(hasKeyword(*makeCard("END"), kEnd));
    EXPECT_FALSE(hasKeyword(*makeCard("ENDX"), kEnd));
    EXPECT_TRUE(hasKeyword(*makeCard("XTENSION= 'IMAGE'"), kXtension));
    EXPECT_THAT(k.problems(), IsEmpty());
}

TEST_F(CardTest, ReadCardTakesExactly80Bytes) {
    std::string bytes = std::string(80, 'A') + std::string(79, 'B');
    k.addFile("c.fits", bytes);
    const std::int32_t handle = k.openForHost("c.fits");
    ASSERT_NE(handle, -1);
    Card card;
    ASSERT_EQ(fitsfilter::readCard(handle, card), kStatusOk);
    EXPECT_EQ(std::string_view(card.bytes, 80), std::string(80, 'A'));
    EXPECT_EQ(k.position(handle), 80);
    // 79 bytes left: a short card is a failed read.
    EXPECT_EQ(fitsfilter::readCard(handle, card), kStatusReadFailed);
    EXPECT_EQ(fitsfilter::readCard(handle, card), kStatusReadFailed);

    const auto reads = k.events(fake::Kind::Read);
    ASSERT_EQ(reads.size(), 3u);
    for (const fake::Event& e : reads) EXPECT_EQ(e.count, 80);
    EXPECT_THAT(k.errors(), IsEmpty());
    k.closeForHost(handle);
}

}  // namespace
