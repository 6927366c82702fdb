// The 16-bit stretch over every range it applies to: each sample s of a
// page with minimum m and range 1..2047 becomes MulDiv(s - m, 65535, range),
// whichever vector level converts the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/Fit/Samples.h"
#include "platform/muldiv.h"

namespace fitsfilter {
namespace {

TEST(Stretch16, EveryRangeEverySampleEveryLevel) {
    std::vector<VectorLevel> levels = {VectorLevel::kBaseline};
    if (detectVectorLevel() >= VectorLevel::kV2) levels.push_back(VectorLevel::kV2);
    if (detectVectorLevel() >= VectorLevel::kV3) levels.push_back(VectorLevel::kV3);
    // Minimums at both ends of the sample range and one in the middle.
    for (const int32_t minimumOf : {-32768, -5, 32767}) {
        for (const VectorLevel level : levels) {
            for (int32_t span = 1; span <= 2047; ++span) {
                const int32_t minimum = minimumOf == 32767 ? 32767 - span : minimumOf;
                const Grey16 grey({minimum, minimum + span}, level);
                std::vector<uint8_t> row(2 * static_cast<size_t>(span + 1));
                for (int32_t d = 0; d <= span; ++d) {
                    // As the page pass leaves it: s + 32768.
                    const auto sample = static_cast<uint16_t>(minimum + d + 32768);
                    std::memcpy(row.data() + 2 * d, &sample, 2);
                }
                grey.convertRow(row.data(), span + 1);
                for (int32_t d = 0; d <= span; ++d) {
                    uint16_t got = 0;
                    std::memcpy(&got, row.data() + 2 * d, 2);
                    ASSERT_EQ(got, static_cast<uint16_t>(MulDiv(d, 65535, span)))
                        << "range " << span << " minimum " << minimum << " d " << d << " level "
                        << static_cast<int>(level);
                }
            }
        }
    }
}

}  // namespace
}  // namespace fitsfilter
