// The intervals of a plane's physical values (PhysicalStretch.hpp). An 8-
// or 16-bit page counts its stored values in a table, from which its least
// and greatest value and its percentiles are read; a wider page finds its
// least and greatest value in one pass, and each percentile's ranks by
// passes that count the values' keys 16 bits at a time until few enough
// remain to be gathered. The zscale sample is read in place; on a page
// that may hold blanks, each of its values from its block of pixels alone,
// once every block's values are counted.
#include "fitshost/view/PhysicalParts.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fitshost {
namespace {

using namespace physicalparts;

// A rank selection gathers the values of its bucket once the bucket holds
// at most this many (2 MiB of keys), rather than counting finer digits.
constexpr std::uint64_t kGatherValues = std::uint64_t{1} << 18;
constexpr std::size_t kDigitValues = 65536;  // a selection's 16-bit digit

// ---- Counts, least and greatest values --------------------------------------

struct ChunkRange {
    std::uint64_t values = 0;  // not blank
    double least = kInf;
    double greatest = -kInf;
};

template <StoredType T>
std::vector<ChunkRange> chunkRanges(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                                    unsigned threads) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kBytes = PhysicalDecoder<T>::kBytes;
    // Lanes of their own, so that no comparison waits on the one before.
    constexpr std::size_t kLanes = 4;
    std::vector<ChunkRange> ranges(chunkCount(pixels));
    forChunks(pixels, threads, [&](std::uint64_t begin, std::uint64_t end, std::size_t chunk, unsigned) {
        std::uint64_t values[kLanes] = {};
        double least[kLanes] = {kInf, kInf, kInf, kInf};
        double greatest[kLanes] = {-kInf, -kInf, -kInf, -kInf};
        auto take = [&](std::size_t lane, std::uint64_t i) {
            const double v = decode(bytes + i * kBytes);
            const bool finite = isFinite(v);
            values[lane] += finite ? 1 : 0;
            const double low = finite ? v : kInf;
            const double high = finite ? v : -kInf;
            least[lane] = low < least[lane] ? low : least[lane];
            greatest[lane] = high > greatest[lane] ? high : greatest[lane];
        };
        std::uint64_t i = begin;
        for (; i + kLanes <= end; i += kLanes) {
            for (std::size_t lane = 0; lane < kLanes; ++lane) take(lane, i + lane);
        }
        for (; i < end; ++i) take(0, i);
        ChunkRange& r = ranges[chunk];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            r.values += values[lane];
            r.least = std::min(r.least, least[lane]);
            r.greatest = std::max(r.greatest, greatest[lane]);
        }
    });
    return ranges;
}

// Pixels per block of a count of values: a sample value is found by
// reading one block.
constexpr std::uint64_t kBlockPixels = 4096;
static_assert(kChunkPixels % kBlockPixels == 0);

// The values that are not blank in each block of the plane.
template <StoredType T>
std::vector<std::uint32_t> blockValues(const PhysicalPage& page, const std::uint8_t* bytes,
                                       std::uint64_t pixels, unsigned threads) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kBytes = PhysicalDecoder<T>::kBytes;
    std::vector<std::uint32_t> counts(static_cast<std::size_t>((pixels + kBlockPixels - 1) / kBlockPixels));
    forChunks(pixels, threads, [&](std::uint64_t begin, std::uint64_t end, std::size_t, unsigned) {
        for (std::uint64_t from = begin; from < end; from += kBlockPixels) {
            const std::uint64_t to = std::min(end, from + kBlockPixels);
            std::uint32_t values = 0;
            for (std::uint64_t i = from; i < to; ++i)
                values += isFinite(decode(bytes + i * kBytes)) ? 1u : 0u;
            counts[static_cast<std::size_t>(from / kBlockPixels)] = values;
        }
    });
    return counts;
}

template <StoredType T>
PhysicalInterval rangeInterval(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                               unsigned threads) {
    PhysicalInterval interval;
    double least = kInf, greatest = -kInf;
    for (const ChunkRange& r : chunkRanges<T>(page, bytes, pixels, threads)) {
        interval.values += r.values;
        least = std::min(least, r.least);
        greatest = std::max(greatest, r.greatest);
    }
    interval.blanks = pixels - interval.values;
    if (interval.values != 0) interval.limits = {least, greatest};
    return interval;
}

// ---- 8- and 16-bit pages: every stored value counted ---------------------------

struct Entry {
    double value;
    std::uint64_t count;
};

// The physical values of the page, ascending, with their counts; blanks
// are counted apart.
template <StoredType T>
std::vector<Entry> storedValues(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                                unsigned threads, std::uint64_t& blanks) {
    constexpr std::size_t kSize = kTableSize<T>;
    constexpr std::size_t kBytes = PhysicalDecoder<T>::kBytes;
    // A plane holds fewer than 2^32 pixels: 32-bit counts cannot overflow.
    std::vector<std::vector<std::uint32_t>> parts(slotCount(threads));
    forChunks(pixels, threads, [&](std::uint64_t begin, std::uint64_t end, std::size_t, unsigned slot) {
        std::vector<std::uint32_t>& counts = parts[slot];
        if (counts.empty()) counts.assign(kSize, 0);
        for (std::uint64_t i = begin; i < end; ++i) ++counts[tableIndex<T>(bytes + i * kBytes)];
    });
    const PhysicalDecoder<T> decode(page);
    std::vector<Entry> entries;
    blanks = 0;
    for (std::size_t index = 0; index < kSize; ++index) {
        std::uint64_t count = 0;
        for (const auto& counts : parts) count += counts.empty() ? 0 : counts[index];
        if (count == 0) continue;
        const double v = tableValue(decode, index);
        if (isBlankValue(v)) {
            blanks += count;
        } else {
            entries.push_back({v, count});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.value < b.value; });
    return entries;
}

template <StoredType T>
PhysicalInterval storedPercentiles(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                                   double lower, double upper, unsigned threads) {
    PhysicalInterval interval;
    const std::vector<Entry> entries = storedValues<T>(page, bytes, pixels, threads, interval.blanks);
    interval.values = pixels - interval.blanks;
    if (interval.values == 0) return interval;
    auto valueOfRank = [&](std::uint64_t rank) {
        std::uint64_t seen = 0;
        for (const Entry& e : entries) {
            seen += e.count;
            if (seen > rank) return e.value;
        }
        return entries.back().value;
    };
    auto at = [&](double percent) {
        const PercentilePlace place = percentilePlace(interval.values, percent);
        const double a = valueOfRank(place.below);
        if (place.fraction == 0 || place.below + 1 >= interval.values) return a;
        return place.between(a, valueOfRank(place.below + 1));
    };
    interval.limits = {at(lower), at(upper)};
    return interval;
}

// ---- Wider pages: ranks selected digit by digit --------------------------------

// A rank sought among the keys whose first `depth` bits are `prefix`: the
// local rank among them, and how many there are.
struct RankSearch {
    std::uint64_t local = 0;
    unsigned depth = 0;
    std::uint64_t prefix = 0;
    std::uint64_t candidates = 0;
    bool found = false;
    double value = 0;
};

// The keys one pass looks at: those with `depth` leading bits equal to
// `prefix`, counted by their next 16 bits or gathered.
struct KeyGroup {
    unsigned depth = 0;
    std::uint64_t prefix = 0;
    bool gather = false;

    [[nodiscard]] std::uint64_t mask() const { return depth == 0 ? 0 : ~std::uint64_t{0} << (64 - depth); }
    [[nodiscard]] std::uint64_t match() const { return depth == 0 ? 0 : prefix << (64 - depth); }
    [[nodiscard]] unsigned shift() const { return 48 - depth; }
};

struct GroupResult {
    std::vector<std::uint64_t> counts;  // by digit, when counted
    std::vector<std::uint64_t> keys;    // when gathered
};

template <StoredType T>
std::vector<GroupResult> keyPass(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                                 unsigned threads, const std::vector<KeyGroup>& groups) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kBytes = PhysicalDecoder<T>::kBytes;
    const std::size_t n = groups.size();
    std::vector<std::uint64_t> masks(n), matches(n);
    std::vector<unsigned> shifts(n);
    for (std::size_t g = 0; g < n; ++g) {
        masks[g] = groups[g].mask();
        matches[g] = groups[g].match();
        shifts[g] = groups[g].shift();
    }
    const bool counted =
        std::any_of(groups.begin(), groups.end(), [](const KeyGroup& g) { return !g.gather; });
    struct Scratch {
        std::vector<std::uint32_t> counts;  // n x 65536; below 2^32 as a plane's pixels are
        std::vector<std::vector<std::uint64_t>> keys;
    };
    std::vector<Scratch> scratch(slotCount(threads));
    forChunks(pixels, threads, [&](std::uint64_t begin, std::uint64_t end, std::size_t, unsigned slot) {
        Scratch& s = scratch[slot];
        if (s.keys.empty()) {  // the slot's first part
            s.keys.resize(n);
            if (counted) s.counts.assign(n * kDigitValues, 0);
        }
        for (std::uint64_t i = begin; i < end; ++i) {
            const double v = decode(bytes + i * kBytes);
            if (!isFinite(v)) continue;
            const std::uint64_t key = keyOf(v);
            for (std::size_t g = 0; g < n; ++g) {
                if ((key & masks[g]) != matches[g]) continue;
                if (groups[g].gather) {
                    s.keys[g].push_back(key);
                } else {
                    ++s.counts[g * kDigitValues + ((key >> shifts[g]) & 0xFFFF)];
                }
            }
        }
    });
    std::vector<GroupResult> results(n);
    for (std::size_t g = 0; g < n; ++g) {
        GroupResult& r = results[g];
        if (groups[g].gather) {
            std::size_t total = 0;
            for (const Scratch& s : scratch) total += s.keys.empty() ? 0 : s.keys[g].size();
            r.keys.reserve(total);
            for (const Scratch& s : scratch) {
                if (!s.keys.empty()) r.keys.insert(r.keys.end(), s.keys[g].begin(), s.keys[g].end());
            }
        } else {
            r.counts.assign(kDigitValues, 0);
            for (const Scratch& s : scratch) {
                if (s.counts.empty()) continue;
                for (std::size_t d = 0; d < kDigitValues; ++d) r.counts[d] += s.counts[g * kDigitValues + d];
            }
        }
    }
    return results;
}

// Narrows a search by one pass's result for its group.
void narrow(RankSearch& search, const KeyGroup& group, GroupResult& result) {
    if (group.gather) {
        auto nth = result.keys.begin() + static_cast<std::ptrdiff_t>(search.local);
        std::nth_element(result.keys.begin(), nth, result.keys.end());
        search.value = valueOfKey(*nth);
        search.found = true;
        return;
    }
    std::uint64_t below = 0;
    for (std::size_t d = 0; d < kDigitValues; ++d) {
        const std::uint64_t count = result.counts[d];
        if (below + count > search.local) {
            search.local -= below;
            search.prefix = search.depth == 0 ? d : search.prefix << 16 | d;
            search.depth += 16;
            search.candidates = count;
            if (search.depth == 64) {
                search.value = valueOfKey(search.prefix);
                search.found = true;
            }
            return;
        }
        below += count;
    }
}

template <StoredType T>
PhysicalInterval selectedPercentiles(const PhysicalPage& page, const std::uint8_t* bytes,
                                     std::uint64_t pixels, double lower, double upper, unsigned threads) {
    PhysicalInterval interval;
    // The first pass counts every value by its leading digit, or gathers
    // them all from a small plane.
    const KeyGroup all{0, 0, pixels <= kGatherValues};
    std::vector<GroupResult> first = keyPass<T>(page, bytes, pixels, threads, {all});
    if (all.gather) {
        interval.values = first[0].keys.size();
    } else {
        for (const std::uint64_t c : first[0].counts) interval.values += c;
    }
    interval.blanks = pixels - interval.values;
    if (interval.values == 0) return interval;

    const PercentilePlace places[2] = {percentilePlace(interval.values, lower),
                                       percentilePlace(interval.values, upper)};
    // The ranks each limit interpolates between: below, and below + 1
    // when the limit lies past it.
    std::vector<RankSearch> searches;
    for (const PercentilePlace& p : places) {
        searches.push_back({p.below, 0, 0, interval.values});
        if (p.fraction != 0 && p.below + 1 < interval.values) {
            searches.push_back({p.below + 1, 0, 0, interval.values});
        }
    }
    for (RankSearch& s : searches) narrow(s, all, first[0]);
    for (;;) {
        std::vector<KeyGroup> groups;
        for (const RankSearch& s : searches) {
            if (s.found) continue;
            const bool known = std::any_of(groups.begin(), groups.end(), [&](const KeyGroup& g) {
                return g.depth == s.depth && g.prefix == s.prefix;
            });
            if (!known) groups.push_back({s.depth, s.prefix, s.candidates <= kGatherValues});
        }
        if (groups.empty()) break;
        std::vector<GroupResult> results = keyPass<T>(page, bytes, pixels, threads, groups);
        for (RankSearch& s : searches) {
            if (s.found) continue;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (groups[g].depth == s.depth && groups[g].prefix == s.prefix) {
                    narrow(s, groups[g], results[g]);
                    break;
                }
            }
        }
    }
    // Searches were made in order: each limit's rank, then its next one.
    std::size_t at = 0;
    double limits[2];
    for (int i = 0; i < 2; ++i) {
        const PercentilePlace& p = places[i];
        const double a = searches[at++].value;
        if (p.fraction != 0 && p.below + 1 < interval.values) {
            limits[i] = p.between(a, searches[at++].value);
        } else {
            limits[i] = a;
        }
    }
    interval.limits = {limits[0], limits[1]};
    return interval;
}

// ---- zscale ----------------------------------------------------------------------

// The zscale sample of the plane's values that are not blank: value
// number j x stride of them, in file order, for j below the sample's size.
template <StoredType T>
std::vector<double> zscaleSampleOf(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                                   unsigned threads, PhysicalInterval& counted) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kBytes = PhysicalDecoder<T>::kBytes;
    std::vector<std::uint32_t> counts;
    std::uint64_t values = pixels;
    if (page.mayHaveBlanks()) {
        counts = blockValues<T>(page, bytes, pixels, threads);
        values = 0;
        for (const std::uint32_t c : counts) values += c;
    }
    counted.values = values;
    counted.blanks = pixels - values;
    const std::uint64_t stride = zscaleStride(static_cast<std::size_t>(values));
    const std::uint64_t size = std::min<std::uint64_t>(kZScaleSamples, (values + stride - 1) / stride);
    std::vector<double> sample(static_cast<std::size_t>(size));
    if (values == pixels) {
        for (std::size_t j = 0; j < sample.size(); ++j) sample[j] = decode(bytes + j * stride * kBytes);
        return sample;
    }
    // The values before each block, then each sample value found by
    // reading its block alone.
    std::vector<std::uint64_t> before(counts.size() + 1, 0);
    for (std::size_t b = 0; b < counts.size(); ++b) before[b + 1] = before[b] + counts[b];
    parallelFor(sample.size(), threads, [&](std::size_t j, unsigned) {
        const std::uint64_t wanted = j * stride;
        const auto block = static_cast<std::size_t>(std::upper_bound(before.begin(), before.end(), wanted) -
                                                    before.begin()) -
                           1;
        std::uint64_t seen = before[block];
        for (std::uint64_t i = block * kBlockPixels;; ++i) {
            const double v = decode(bytes + i * kBytes);
            if (!isFinite(v)) continue;
            if (seen++ == wanted) {
                sample[j] = v;
                return;
            }
        }
    });
    return sample;
}

template <StoredType T>
PhysicalInterval intervalOf(const PhysicalPage& page, const std::uint8_t* bytes, std::uint64_t pixels,
                            const StretchMode& mode, unsigned threads) {
    if (mode.interval == Interval::ZScale) {
        PhysicalInterval interval;
        std::vector<double> sample = zscaleSampleOf<T>(page, bytes, pixels, threads, interval);
        interval.limits = zscaleLimits(sample);
        return interval;
    }
    const bool percentile = mode.interval == Interval::Percentile;
    const double lower = percentile ? mode.clipLow : 0.0;
    const double upper = percentile ? mode.clipHigh : 100.0;
    if constexpr (kTabled<T>) {
        return storedPercentiles<T>(page, bytes, pixels, lower, upper, threads);
    } else {
        if (percentile) return selectedPercentiles<T>(page, bytes, pixels, lower, upper, threads);
        return rangeInterval<T>(page, bytes, pixels, threads);
    }
}

}  // namespace

PhysicalInterval physicalInterval(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                                  unsigned threads) {
    const std::uint8_t* bytes = page.plane(plane).data();
    return withStoredType(page.type, [&](auto t) {
        return intervalOf<decltype(t)::value>(page, bytes, page.planePixels(), mode, threads);
    });
}

}  // namespace fitshost
