// PNG's chunks: length, type, data and CRC, the signature and IHDR.
#include "fitshost/pictures/png/PngParts.hpp"

#include <libdeflate.h>

#include <cstring>

namespace fitshost::pngparts {
namespace {

// Chunks are kept well below PNG's limit of 2^31 - 1 data bytes.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

void ChunkWriter::chunk(const char type[4], const uint8_t* data, std::size_t size, const uint8_t* tail,
                        std::size_t tailSize) {
    uint8_t head[8];
    putBe32(head, static_cast<uint32_t>(size + tailSize));
    std::memcpy(head + 4, type, 4);
    // libdeflate restarts the CRC when given no buffer, so empty parts are
    // left out rather than passed as null.
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size != 0) crc = libdeflate_crc32(crc, data, size);
    if (tailSize != 0) crc = libdeflate_crc32(crc, tail, tailSize);
    uint8_t end[4];
    putBe32(end, crc);
    sink_(head, 8);
    if (size != 0) sink_(data, size);
    if (tailSize != 0) sink_(tail, tailSize);
    sink_(end, 4);
}

void ChunkWriter::idat(const uint8_t* data, std::size_t size, const uint8_t* tail, std::size_t tailSize) {
    while (size > kMaxChunk) {
        chunk("IDAT", data, kMaxChunk);
        data += kMaxChunk;
        size -= kMaxChunk;
    }
    chunk("IDAT", data, size, tail, tailSize);
}

void writeHeader(const PngPicture& picture, ChunkWriter& chunks, const PngSink& sink) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    sink(kSignature, sizeof kSignature);
    uint8_t ihdr[13];
    putBe32(ihdr, picture.width);
    putBe32(ihdr + 4, picture.height);
    ihdr[8] = static_cast<uint8_t>(picture.bits);
    // PNG's colour types: 0 grey, 4 grey and alpha, 2 RGB, 6 RGB and alpha.
    static constexpr uint8_t kColourType[4] = {0, 4, 2, 6};
    ihdr[9] = kColourType[picture.channels - 1];
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    chunks.chunk("IHDR", ihdr, sizeof ihdr);
}

}  // namespace fitshost::pngparts
