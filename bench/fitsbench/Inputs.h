// fitsbench's input files, written into a fresh folder before any case runs
// and read once, so that every case finds them in the page cache: an image
// of each depth the loader converts differently, at two sizes; a file of
// many small extensions; a file with one large table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fitsbench {

// The images the load cases read: one of each depth, and a 16-bit one whose
// range is small enough for the stretch.
struct Image {
    int bitpix;
    bool smallRange;
    const char* label;
};
inline constexpr Image kImages[] = {{8, false, "8-bit"},
                                    {16, false, "16-bit range>=2048"},
                                    {16, true, "16-bit range<=2047"},
                                    {32, false, "32-bit"}};

// "8x8" for 8.
std::string sizeName(int32_t n);

// Writes and warms every image of kImages at n x n into dir; paths maps
// label + sizeName(n) to the file. False when a file cannot be written.
bool writeImages(const std::string& dir, int32_t n, std::map<std::string, std::string>& paths);

// A primary image and count small IMAGE extensions (16-bit 16 x 16).
bool writeExtensions(const std::string& path, int count);

// A primary image and one BINTABLE extension of dataBytes; the data unit is
// left as a hole (it reads as zeros), the headers are written. fileBytes is
// the file's size.
bool writeTable(const std::string& path, int64_t dataBytes, int64_t& fileBytes);

}  // namespace fitsbench
