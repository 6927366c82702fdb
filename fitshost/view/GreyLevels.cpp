// The table of grey levels (PhysicalStretch.hpp): each level's least
// value, found by bisection over the doubles in order, and the bins that
// give a value's level in a few operations.
#include "fitshost/view/PhysicalParts.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace fitshost {

using physicalparts::keyOf;
using physicalparts::kInf;
using physicalparts::valueOfKey;

GreyLevels::GreyLevels(const Limits& limits, Transfer transfer) {
    auto rounded = [&](double v) {
        const double level = fitshost::levelOf(v, limits, transfer);
        return level >= 0 ? static_cast<unsigned>(level + 0.5) : 0u;  // NaN: 0
    };
    // Levels grow with the value, so each level's least value is found by
    // bisection over the doubles in order, from the last level's.
    std::uint64_t from = keyOf(-DBL_MAX);
    const std::uint64_t last = keyOf(DBL_MAX);
    for (unsigned level = 1; level <= 255; ++level) {
        if (rounded(DBL_MAX) < level) {
            least_[level - 1] = kInf;
            continue;
        }
        std::uint64_t lo = from, hi = last;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (rounded(valueOfKey(mid)) >= level) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        least_[level - 1] = valueOfKey(lo);
        from = lo;
    }

    low_ = limits.low;
    const double span = limits.high - limits.low;
    scale_ = span > 0 ? static_cast<double>(kBins) / span : 0.0;
    if (!std::isfinite(scale_)) scale_ = 0;
    bins_.assign(kBins, Bin{kInf, 0, 0, false});
    // Boundaries ascend and binOf is monotonic: each bin takes the next run
    // of boundaries that fall in it.
    std::size_t next = 0;
    for (std::size_t b = 0; b < kBins; ++b) {
        Bin& bin = bins_[b];
        bin.below = static_cast<std::uint8_t>(next);
        const std::size_t first = next;
        while (next < least_.size() && least_[next] != kInf && binOf(least_[next]) == b) ++next;
        if (next == first) continue;
        bin.boundary = least_[first];
        bin.step = static_cast<std::uint8_t>(next - first);
        bin.crowded = least_[first] != least_[next - 1];
    }
}

unsigned GreyLevels::searched(double v) const {
    // The number of boundaries up to v, least_ read as 256 entries with a
    // last one of +Inf that no value passes.
    auto boundary = [&](unsigned i) { return i < least_.size() ? least_[i] : kInf; };
    unsigned i = 0;
    for (unsigned step = 128; step != 0; step >>= 1) i += boundary(i + step - 1) <= v ? step : 0;
    return i;
}

}  // namespace fitshost
