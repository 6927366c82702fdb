// A byte-string comparison that says where two files first part.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace support {

// A length difference alone fails too: {1, 2} against {1, 2, 3} reports byte 2, the shorter
// length.
inline ::testing::AssertionResult sameBytes(const std::vector<std::uint8_t>& actual,
                                            const std::vector<std::uint8_t>& expected) {
    // Passing both ends stops the scan at the shorter vector instead of reading past it.
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (differ.first == actual.end() && differ.second == expected.end()) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(differ.first - actual.begin());
    auto result = ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                                << " were expected; first difference at byte " << at;
    // After a common prefix one iterator is at its end and must not be dereferenced.
    if (differ.first != actual.end() && differ.second != expected.end()) {
        // Widened to int because a uint8_t would print as a character.
        result << ": " << int{*differ.first} << " instead of " << int{*differ.second};
    }
    return result;
}

}  // namespace support
