// What a host receives for a page, worked out from the page's stored
// samples by the documented conversions alone, for checks against the
// module: 8-bit bytes unchanged; 16-bit s + 32768, or, for a page whose
// range is 1..2047, (s - minimum) x 65535 / range rounded half up; 32-bit
// the grey level v = trunc(s x scale) + trunc(-minimum x scale), scale =
// float(255 / range), clamped to 0..255 and delivered as v | v << 8 | v << 16.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace support {

// One value per stored sample, in order; empty for a depth other than 8,
// 16 or 32.
inline std::vector<std::uint32_t> expectedSamples(int bitpix, const std::vector<std::int64_t>& stored) {
    std::vector<std::uint32_t> out;
    if (stored.empty() || (bitpix != 8 && bitpix != 16 && bitpix != 32)) return out;
    const std::int64_t minimum = *std::min_element(stored.begin(), stored.end());
    const std::int64_t maximum = *std::max_element(stored.begin(), stored.end());
    const std::int64_t range = maximum - minimum;
    const float scale = range == 0 ? 0.0f : static_cast<float>(255.0 / static_cast<double>(range));
    const auto offset =
        static_cast<std::int64_t>(std::trunc(static_cast<double>(-minimum) * static_cast<double>(scale)));
    for (const std::int64_t s : stored) {
        if (bitpix == 8) {
            out.push_back(static_cast<std::uint32_t>(s));
        } else if (bitpix == 16) {
            if (range >= 1 && range <= 2047) {
                const std::int64_t d = s - minimum;
                out.push_back(static_cast<std::uint32_t>((2 * d * 65535 + range) / (2 * range)));
            } else {
                out.push_back(static_cast<std::uint32_t>(s + 32768));
            }
        } else {
            std::int64_t v = 0;
            if (range != 0)
                v = static_cast<std::int64_t>(
                        std::trunc(static_cast<double>(s) * static_cast<double>(scale))) +
                    offset;
            v = std::clamp<std::int64_t>(v, 0, 255);
            out.push_back(static_cast<std::uint32_t>(v | v << 8 | v << 16));
        }
    }
    return out;
}

// The same values as the rows a host receives: width values a row, each in
// bitpix / 8 bytes of native order. Empty when the samples are not width x
// height of a supported depth.
inline std::vector<std::vector<std::uint8_t>> expectedRows(int bitpix, long width, long height,
                                                           const std::vector<std::int64_t>& stored) {
    std::vector<std::vector<std::uint8_t>> rows;
    const std::vector<std::uint32_t> values = expectedSamples(bitpix, stored);
    if (width < 0 || height < 0 ||
        values.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return rows;
    const std::size_t bytes = static_cast<std::size_t>(bitpix / 8);
    for (long y = 0; y < height; ++y) {
        std::vector<std::uint8_t> row;
        for (long x = 0; x < width; ++x) {
            const std::uint32_t v = values[static_cast<std::size_t>(y * width + x)];
            std::uint8_t native[4];
            if (bytes == 1) native[0] = static_cast<std::uint8_t>(v);
            if (bytes == 2) {
                const auto v16 = static_cast<std::uint16_t>(v);
                std::copy_n(reinterpret_cast<const std::uint8_t*>(&v16), 2, native);
            }
            if (bytes == 4) std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 4, native);
            row.insert(row.end(), native, native + bytes);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace support
