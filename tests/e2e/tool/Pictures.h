// PNG and PGM files for the end-to-end tests of the program, written and
// read here independently of the program's own code.
#ifndef FITSFILTER_TESTS_E2E_TOOL_PICTURES_H
#define FITSFILTER_TESTS_E2E_TOOL_PICTURES_H

#include <png.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tooltest {

// 8-bit samples, rows top-down, `channels` interleaved (1 grey, 3 RGB).
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<std::uint8_t> samples;

    std::uint8_t at(int x, int y, int c = 0) const {
        return samples[(static_cast<std::size_t>(y) * width + x) * channels + c];
    }
    bool operator==(const Picture&) const = default;
};

inline void writePng(const std::string& path, const Picture& p) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.height);
    image.format = p.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, p.samples.data(), 0, nullptr)) {
        throw std::runtime_error("cannot write " + path + ": " + image.message);
    }
}

// Reads an 8-bit PNG in its own layout (grey or RGB).
inline Picture readPng(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    }
    Picture p;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.channels = (image.format & PNG_FORMAT_FLAG_COLOR) != 0 ? 3 : 1;
    image.format = p.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    p.samples.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.samples.data(), 0, nullptr)) {
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    }
    return p;
}

// The samples of a 16-bit grey PNG, rows top-down, as libpng reads them.
inline std::vector<std::uint16_t> readPng16(const std::string& path, int& width, int& height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    }
    if ((image.format & PNG_FORMAT_FLAG_LINEAR) == 0) throw std::runtime_error(path + " is not a 16-bit PNG");
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    image.format = PNG_FORMAT_LINEAR_Y;
    std::vector<std::uint16_t> samples(PNG_IMAGE_SIZE(image) / 2);
    if (!png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr)) {
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    }
    return samples;
}

// A binary PGM with maxval 65535: header text and big-endian samples.
inline std::vector<std::uint8_t> pgm16(int width, int height, const std::vector<std::uint16_t>& samples) {
    std::ostringstream header;
    header << "P5\n" << width << " " << height << "\n65535\n";
    std::string text = header.str();
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    for (std::uint16_t s : samples) {
        bytes.push_back(static_cast<std::uint8_t>(s >> 8));
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    }
    return bytes;
}

// The samples of a binary 8-bit PGM (maxval 255), rows top-down.
inline Picture parsePgm8(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::istringstream in(text);
    std::string magic;
    int maxval = 0;
    Picture p;
    in >> magic >> p.width >> p.height >> maxval;
    in.get();
    if (magic != "P5" || maxval != 255) throw std::runtime_error("not an 8-bit PGM");
    const std::size_t start = static_cast<std::size_t>(in.tellg());
    p.samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return p;
}

}  // namespace tooltest

#endif  // FITSFILTER_TESTS_E2E_TOOL_PICTURES_H
