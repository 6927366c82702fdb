#include "fitshost/view/PhysicalStretch.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace fitshost {
namespace {

// Pixels per part of a pass: large enough that a part outweighs its
// scheduling, small enough that every core gets several.
constexpr std::uint64_t kChunkPixels = std::uint64_t{1} << 18;
// A rank selection gathers the values of its bucket once the bucket holds
// at most this many (2 MiB of keys), rather than counting finer digits.
constexpr std::uint64_t kGatherValues = std::uint64_t{1} << 18;
constexpr std::size_t kDigitValues = 65536;  // a selection's 16-bit digit
constexpr double kInf = std::numeric_limits<double>::infinity();

template <StoredType T>
constexpr bool kTabled = T == StoredType::UInt8 || T == StoredType::Int16;

template <StoredType T>
constexpr std::size_t kTableSize = T == StoredType::UInt8 ? 256 : 65536;

unsigned slotCount(unsigned threads) { return threads == 0 ? coreCount() : threads; }

std::size_t chunkCount(std::uint64_t pixels) {
    return static_cast<std::size_t>((pixels + kChunkPixels - 1) / kChunkPixels);
}

// body(begin, end, chunk, slot) for every chunk of the pixels [0, pixels).
template <class Body>
void forChunks(std::uint64_t pixels, unsigned threads, const Body& body) {
    parallelFor(chunkCount(pixels), threads, [&](std::size_t chunk, unsigned slot) {
        const std::uint64_t begin = chunk * kChunkPixels;
        body(begin, std::min(pixels, begin + kChunkPixels), chunk, slot);
    });
}

bool isFinite(double v) { return std::fabs(v) <= DBL_MAX; }

// A double as an unsigned number in the same order (-0 just below +0), so
// that a selection can count its values digit by digit.
std::uint64_t keyOf(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t mask = (std::uint64_t{0} - (bits >> 63)) | (std::uint64_t{1} << 63);
    return bits ^ mask;
}

double valueOfKey(std::uint64_t key) {
    const std::uint64_t mask = ((key >> 63) - 1) | (std::uint64_t{1} << 63);
    return std::bit_cast<double>(key ^ mask);
}

// The physical value of a table index of an 8- or 16-bit page. A 16-bit
// index is the value's two bytes as they lie in the file, read in native
// order, so that the page loops index a table without swapping them.
template <StoredType T>
double tableValue(const PhysicalDecoder<T>& decode, std::size_t index) {
    std::uint8_t bytes[2];
    if constexpr (T == StoredType::UInt8) {
        bytes[0] = static_cast<std::uint8_t>(index);
    } else {
        const auto raw = static_cast<std::uint16_t>(index);
        std::memcpy(bytes, &raw, 2);
    }
    return decode(bytes);
}

template <StoredType T>
std::size_t tableIndex(const std::uint8_t* p) {
    if constexpr (T == StoredType::UInt8) {
        return *p;
    } else {
        std::uint16_t raw;
        std::memcpy(&raw, p, 2);
        return raw;
    }
}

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

// ---- Pictures ----------------------------------------------------------------------

// What one value becomes in the picture: its grey (8 bits through the
// stretch, or 16 bits linear over the interval) and, with kAlpha, its
// alpha, written as the picture's bytes in native order.
template <bool kSixteen, bool kAlpha>
struct PixelMap {
    static constexpr std::size_t kBytes = (kSixteen ? 2 : 1) * (kAlpha ? 2 : 1);

    const GreyLevels* levels = nullptr;  // 8 bits
    double least = 0;                    // 16 bits: the value of 0
    double span = 0;                     // 16 bits: greatest - least; 0 maps everything to 0

    void operator()(double v, std::uint8_t* out) const {
        const bool finite = isFinite(v);
        if constexpr (kSixteen) {
            const double x = span > 0 && finite ? (v - least) / span * 65535.0 + 0.5 : 0.0;
            const auto grey = static_cast<std::uint16_t>(std::clamp(x, 0.0, 65535.0));
            std::memcpy(out, &grey, 2);
            if constexpr (kAlpha) {
                const std::uint16_t alpha = finite ? 65535 : 0;
                std::memcpy(out + 2, &alpha, 2);
            }
        } else {
            out[0] = finite ? static_cast<std::uint8_t>(levels->levelOf(v)) : 0;
            if constexpr (kAlpha) out[1] = finite ? 255 : 0;
        }
    }
};

// Where a plane's samples go in the picture: `pixelBytes` from one pixel
// to the next, the plane's sample `offset` bytes into each pixel.
struct Placement {
    std::size_t pixelBytes = 0;
    std::size_t offset = 0;
};

// The picture's row that shows stored row r of a page of `height` rows.
std::int32_t shownRow(const PhysicalPage& page, std::size_t r) {
    return static_cast<std::int32_t>(page.topDown ? r : static_cast<std::size_t>(page.height) - 1 - r);
}

// One stored row of a plane through `map` into a row of the picture, each
// pixel's bytes `step` apart.
template <StoredType T, class Map>
class RowMapper {
public:
    static constexpr std::size_t kIn = PhysicalDecoder<T>::kBytes;
    static constexpr std::size_t kOut = Map::kBytes;

    RowMapper(const PhysicalPage& page, const Map& map, std::size_t step)
        : decode_(page), map_(map), width_(static_cast<std::size_t>(page.width)), step_(step) {
        // One lookup per pixel, the picture's bytes for every stored value,
        // where the plane has more pixels than the table has values.
        if constexpr (kTabled<T>) {
            if (page.planePixels() < kTableSize<T>) return;
            table_.resize(kTableSize<T> * kOut);
            for (std::size_t index = 0; index < kTableSize<T>; ++index) {
                map_(tableValue(decode_, index), table_.data() + index * kOut);
            }
        }
    }

    void operator()(const std::uint8_t* in, std::uint8_t* row) const {
        if (!table_.empty()) {
            for (std::size_t x = 0; x < width_; ++x) {
                std::memcpy(row + x * step_, table_.data() + tableIndex<T>(in + x * kIn) * kOut, kOut);
            }
        } else if (step_ == kOut) {
            // Kept apart so that the common case, one plane alone, compiles
            // to a loop of fixed stride.
            for (std::size_t x = 0; x < width_; ++x) map_(decode_(in + x * kIn), row + x * kOut);
        } else {
            for (std::size_t x = 0; x < width_; ++x) map_(decode_(in + x * kIn), row + x * step_);
        }
    }

private:
    PhysicalDecoder<T> decode_;
    Map map_;
    std::size_t width_;
    std::size_t step_;
    std::vector<std::uint8_t> table_;
};

// Every row of the file's plane through `map` into the top-down picture,
// each pixel's bytes placed as `at` says.
template <StoredType T, class Map>
void mapPlane(const PhysicalPage& page, const std::uint8_t* bytes, const Map& map, Image& out, Placement at,
              unsigned threads) {
    const auto width = static_cast<std::size_t>(page.width);
    const auto height = static_cast<std::size_t>(page.height);
    const std::size_t rowsPerPart = std::max<std::size_t>(1, kChunkPixels / width);
    const std::size_t parts = (height + rowsPerPart - 1) / rowsPerPart;
    const RowMapper<T, Map> mapRow(page, map, at.pixelBytes);
    parallelFor(parts, threads, [&](std::size_t part, unsigned) {
        const std::size_t last = std::min(height, (part + 1) * rowsPerPart);
        for (std::size_t r = part * rowsPerPart; r < last; ++r) {
            mapRow(bytes + r * width * RowMapper<T, Map>::kIn, out.row(shownRow(page, r)) + at.offset);
        }
    });
}

template <bool kSixteen, bool kAlpha>
void drawPlane(const PhysicalPage& page, const std::uint8_t* bytes, const PhysicalInterval& interval,
               Transfer transfer, Image& out, Placement at, unsigned threads) {
    PixelMap<kSixteen, kAlpha> map;
    std::optional<GreyLevels> levels;
    if constexpr (kSixteen) {
        map.least = interval.limits.low;
        map.span = interval.limits.high - interval.limits.low;
    } else {
        map.levels = &levels.emplace(interval.limits, transfer);
    }
    withStoredType(page.type,
                   [&](auto t) { mapPlane<decltype(t)::value>(page, bytes, map, out, at, threads); });
}

// Marks the pixels of a colour picture where any plane is blank: every
// sample 0, alpha 0 included; alpha (when the picture has it) the depth's
// greatest value elsewhere.
template <StoredType T>
void markColourBlanks(const PhysicalPage& page, Image& out, unsigned threads) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kIn = PhysicalDecoder<T>::kBytes;
    const auto width = static_cast<std::size_t>(page.width);
    const std::size_t sample = static_cast<std::size_t>(out.bits / 8);
    const auto channels = static_cast<std::size_t>(out.channels);
    const std::uint8_t* planes[3] = {page.plane(0).data(), page.plane(1).data(), page.plane(2).data()};
    parallelFor(static_cast<std::size_t>(page.height), threads, [&](std::size_t r, unsigned) {
        std::uint8_t* row = out.row(shownRow(page, r));
        const std::size_t first = r * width * kIn;
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t in = first + x * kIn;
            const bool blank = !isFinite(decode(planes[0] + in)) || !isFinite(decode(planes[1] + in)) ||
                               !isFinite(decode(planes[2] + in));
            std::uint8_t* pixel = row + x * channels * sample;
            if (blank) {
                std::memset(pixel, 0, channels * sample);
            } else if (channels == 4) {
                std::memset(pixel + 3 * sample, 0xFF, sample);
            }
        }
    });
}

}  // namespace

PhysicalInterval physicalInterval(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                                  unsigned threads) {
    const std::uint8_t* bytes = page.plane(plane).data();
    return withStoredType(page.type, [&](auto t) {
        return intervalOf<decltype(t)::value>(page, bytes, page.planePixels(), mode, threads);
    });
}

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

PhysicalPicture physicalPicture(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                                BlankForm blanks, MemoryBudget* budget, const std::string& what,
                                unsigned threads) {
    PhysicalPicture picture;
    picture.interval = physicalInterval(page, plane, mode, threads);
    const bool alpha = blanks == BlankForm::Alpha && picture.interval.blanks != 0;
    const bool sixteen = !mode.active();
    const int channels = alpha ? 2 : 1;
    const int bits = sixteen ? 16 : 8;
    if (budget != nullptr) {
        picture.image.allocate(page.width, page.height, channels, bits, *budget, what);
    } else {
        picture.image.allocate(page.width, page.height, channels, bits, what);
    }
    const std::uint8_t* bytes = page.plane(plane).data();
    const Transfer transfer = mode.transfer;
    Image& out = picture.image;
    const Placement at{out.rowBytes() / static_cast<std::size_t>(out.width), 0};
    if (sixteen) {
        if (alpha) {
            drawPlane<true, true>(page, bytes, picture.interval, transfer, out, at, threads);
        } else {
            drawPlane<true, false>(page, bytes, picture.interval, transfer, out, at, threads);
        }
    } else if (alpha) {
        drawPlane<false, true>(page, bytes, picture.interval, transfer, out, at, threads);
    } else {
        drawPlane<false, false>(page, bytes, picture.interval, transfer, out, at, threads);
    }
    return picture;
}

PhysicalPicture physicalColourPicture(const PhysicalPage& page, const StretchMode& mode, PlaneStretch planes,
                                      BlankForm blanks, MemoryBudget* budget, const std::string& what,
                                      unsigned threads) {
    if (page.planes != 3) {
        throw std::invalid_argument(what + ": a colour picture is made of three planes, not " +
                                    std::to_string(page.planes));
    }
    std::array<PhysicalInterval, 3> intervals;
    if (planes == PlaneStretch::Linked) {
        // The three planes lie one after the other: as one page three
        // times as tall, their values are the cube's, in file order.
        PhysicalPage all = page;
        all.height = page.height * 3;
        all.planes = 1;
        if (all.planePixels() > std::numeric_limits<std::uint32_t>::max()) {
            throw ToolError(kExitFile, what + ": three planes of " + std::to_string(page.width) + " x " +
                                           std::to_string(page.height) +
                                           " pixels are more than 2^32 - 1 pixels");
        }
        intervals.fill(physicalInterval(all, 0, mode, threads));
    } else {
        for (std::size_t c = 0; c < 3; ++c) intervals[c] = physicalInterval(page, c, mode, threads);
    }
    const bool anyBlank = std::any_of(intervals.begin(), intervals.end(),
                                      [](const PhysicalInterval& i) { return i.blanks != 0; });
    const bool alpha = blanks == BlankForm::Alpha && anyBlank;
    const bool sixteen = !mode.active();
    PhysicalPicture picture;
    picture.interval = intervals[0];
    Image& out = picture.image;
    const int channels = alpha ? 4 : 3;
    const int bits = sixteen ? 16 : 8;
    if (budget != nullptr) {
        out.allocate(page.width, page.height, channels, bits, *budget, what);
    } else {
        out.allocate(page.width, page.height, channels, bits, what);
    }
    const std::size_t sample = static_cast<std::size_t>(bits / 8);
    for (std::size_t c = 0; c < 3; ++c) {
        const Placement at{static_cast<std::size_t>(channels) * sample, c * sample};
        const std::uint8_t* bytes = page.plane(c).data();
        if (sixteen) {
            drawPlane<true, false>(page, bytes, intervals[c], mode.transfer, out, at, threads);
        } else {
            drawPlane<false, false>(page, bytes, intervals[c], mode.transfer, out, at, threads);
        }
    }
    if (anyBlank) {
        withStoredType(page.type, [&](auto t) { markColourBlanks<decltype(t)::value>(page, out, threads); });
    }
    return picture;
}

// What draws one stored row of the plane into a row of the picture: the
// mapper for the page's type, depth and alpha, and the levels it maps by.
struct PhysicalRows::Drawer {
    std::optional<GreyLevels> levels;
    std::function<void(const std::uint8_t* in, std::uint8_t* row)> row;
};

PhysicalRows::PhysicalRows(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                           BlankForm blanks, unsigned threads)
    : page_(page), bytes_(page.plane(plane).data()), width_(page.width), height_(page.height) {
    interval_ = physicalInterval(page, plane, mode, threads);
    const bool alpha = blanks == BlankForm::Alpha && interval_.blanks != 0;
    const bool sixteen = !mode.active();
    channels_ = alpha ? 2 : 1;
    bits_ = sixteen ? 16 : 8;
    auto drawer = std::make_unique<Drawer>();
    auto make = [&](auto sixteenTag, auto alphaTag) {
        constexpr bool kSixteen = decltype(sixteenTag)::value;
        constexpr bool kAlpha = decltype(alphaTag)::value;
        using Map = PixelMap<kSixteen, kAlpha>;
        Map map;
        if constexpr (kSixteen) {
            map.least = interval_.limits.low;
            map.span = interval_.limits.high - interval_.limits.low;
        } else {
            map.levels = &drawer->levels.emplace(interval_.limits, mode.transfer);
        }
        withStoredType(page.type, [&](auto t) {
            using Mapper = RowMapper<decltype(t)::value, Map>;
            auto mapper = std::make_shared<const Mapper>(page, map, Map::kBytes);
            drawer->row = [mapper](const std::uint8_t* in, std::uint8_t* row) { (*mapper)(in, row); };
        });
    };
    using Yes = std::true_type;
    using No = std::false_type;
    if (sixteen) {
        alpha ? make(Yes{}, Yes{}) : make(Yes{}, No{});
    } else {
        alpha ? make(No{}, Yes{}) : make(No{}, No{});
    }
    drawer_ = std::move(drawer);
}

PhysicalRows::~PhysicalRows() = default;

std::size_t PhysicalRows::rowBytes() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels_) *
           static_cast<std::size_t>(bits_ / 8);
}

void PhysicalRows::draw(std::int32_t first, std::int32_t count, std::uint8_t* out) const {
    if (first < 0 || count < 0 || count > height_ - first)
        throw std::out_of_range("rows outside the picture");
    const std::size_t inRow = static_cast<std::size_t>(width_) * page_.bytesPerValue();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t y = first + i;
        const auto stored = static_cast<std::size_t>(page_.topDown ? y : height_ - 1 - y);
        drawer_->row(bytes_ + stored * inRow, out + static_cast<std::size_t>(i) * rowBytes());
    }
}

}  // namespace fitshost
