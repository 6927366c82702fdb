// Writing PNG pictures: the host's own encoder (PngEncoder.hpp) into a
// file, its failures as the program reports them.
#include "fitshost/base/Errors.hpp"
#include "fitshost/base/Files.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace fitshost::png {

// Wraps the bitmap in a PngPicture without copying its pixels and hands it to the overload below,
// which does the file work and error reporting.
void write(const Image& image, const std::string& path, const WriteOptions& options) {
    PngPicture picture;
    picture.width = static_cast<uint32_t>(image.width);
    picture.height = static_cast<uint32_t>(image.height);
    picture.channels = image.channels;
    picture.bits = image.bits;
    // Borrowed from the image, which must stay alive and unchanged until the call returns; when
    // non-null, encodeStrip filters straight from it instead of asking picture.rows to draw each
    // strip.
    picture.data = image.data.data();
    picture.stride = image.rowBytes();
    write(picture, path, options);
}

void write(const PngPicture& picture, const std::string& path, const WriteOptions& options) {
    File f = openFile(path, "wb");
    PngOptions png;
    png.level = options.pngLevel;
    png.threads = options.threads;
    png.besideOthers = options.besideOthers;
    auto sink = [&](const uint8_t* bytes, std::size_t size) {
        // A short count means the stream failed, so the encode is abandoned by throwing out of the
        // sink.
        if (std::fwrite(bytes, 1, size, f.get()) != size) {
            fileError(path, std::string("cannot write: ") + std::strerror(errno));
        }
    };
    try {
        // StripCoder also reports a zlib or libdeflate compressor that cannot be set up as
        // bad_alloc, and layoutOf rejects unsupported pictures with invalid_argument.
        encodePng(picture, png, sink);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile, path + ": out of memory while compressing the picture",
                        kHostStatusNoMemory);
    } catch (const std::invalid_argument& e) {
        fileError(path, e.what());
    }
    // fwrite may only have filled stdio's buffer, so a full disk can first show up at this flush.
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
        fileError(path, std::string("cannot write: ") + std::strerror(errno));
    }
}

}  // namespace fitshost::png
