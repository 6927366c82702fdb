// libpixbufloader-fits.so: FITS pictures for every program that reads
// pictures through gdk-pixbuf, served by the filter module loaded at run
// time as any host loads it.
//
// The bytes gdk-pixbuf hands over are kept in a sealed memory file whose
// /proc/self/fd path the filter opens, so that its description of a page
// and its delivery of the rows see the same bytes, and nothing the loader
// does depends on the user's file staying as it was. The first page is
// shown: 16-bit pages through the zscale interval and a linear ramp (a
// pixbuf has 8 bits per sample), 8-bit pages as they are, 32-bit pages as
// the grey levels the filter delivers. A caller that asks for a smaller
// picture (a thumbnailer) gets it box-filtered from the page.
//
// Nothing may escape into the program that loads the loader: every entry
// point catches everything and reports it as a GError.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "tools/Errors.hpp"
#include "tools/FitsHost.hpp"
#include "tools/Module.hpp"
#include "tools/Status.hpp"
#include "tools/View.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#ifndef FITSFILTER_LOADER_MODULE_RELDIR
#define FITSFILTER_LOADER_MODULE_RELDIR "../fitsfilter"
#endif

namespace {

using fitstool::Image;
using fitstool::ToolError;

// The largest input the filter addresses: its offsets are signed 32 bits.
constexpr std::size_t kMaxInputBytes = 0x7FFFFFFF;

// A failure of one load, as gdk-pixbuf reports it.
struct LoadFailure {
    GdkPixbufError code;
    std::string message;
};

// --- the filter module: found beside the loader, loaded once ---------------

std::filesystem::path loaderDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loaderDir), &info) == 0 || info.dli_fname == nullptr) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

struct LoadedModule {
    std::unique_ptr<fitstool::Module> module;
    std::string failure;
};

// The module is loaded on first use and stays for the life of the process
// (gdk-pixbuf never unloads a loader either). The installed module is
// looked for first, relative to the installed loader; then the build tree's.
const LoadedModule& filterModule()
{
    static const LoadedModule loaded = [] {
        LoadedModule m;
        try {
            const auto dir = loaderDir();
            const std::filesystem::path candidates[] = {
                dir / FITSFILTER_LOADER_MODULE_RELDIR / "libfitsfilter.so",
                dir / ".." / "Common" / "libfitsfilter.so",
            };
            std::string tried;
            for (const auto& c : candidates) {
                std::error_code ec;
                if (std::filesystem::is_regular_file(c, ec)) {
                    m.module = std::make_unique<fitstool::Module>(c.lexically_normal().string());
                    return m;
                }
                tried += " " + c.lexically_normal().string();
            }
            m.failure = "the FITS filter module libfitsfilter.so is not installed; looked for:" + tried;
        } catch (const std::exception& e) {
            m.failure = e.what();
        } catch (...) {
            m.failure = "the FITS filter module cannot be loaded";
        }
        return m;
    }();
    return loaded;
}

// --- the input: a sealed memory file ---------------------------------------

class MemoryFile {
public:
    MemoryFile()
    {
        fd_ = memfd_create("fits-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0) throw LoadFailure{GDK_PIXBUF_ERROR_FAILED, std::string("cannot keep the data: ") + std::strerror(errno)};
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void append(const uint8_t* data, std::size_t n)
    {
        if (n > kMaxInputBytes - size_) {
            throw LoadFailure{GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "the file is larger than the FITS filter reads (2 GiB)"};
        }
        while (n > 0) {
            const ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                throw LoadFailure{GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                                  std::string("cannot keep the data: ") + std::strerror(errno)};
            }
            data += put;
            n -= static_cast<std::size_t>(put);
            size_ += static_cast<std::size_t>(put);
        }
    }
    void seal()
    {
        fcntl(fd_, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    std::string path_;
    std::size_t size_ = 0;
};

// --- decoding --------------------------------------------------------------

// The filter's message without the /proc path it was given.
std::string withoutPath(std::string message, const std::string& path)
{
    for (std::size_t at; (at = message.find(path + ": ")) != std::string::npos;) message.erase(at, path.size() + 2);
    for (std::size_t at; (at = message.find(path)) != std::string::npos;) message.replace(at, path.size(), "the file");
    return message;
}

// A header may describe a page far larger than the file (a few kilobytes
// claiming 40000 x 40000 pixels), and the bitmap is sized from the header.
// When the page's pixels cannot all be in the file, the filter is first
// asked to deliver the page into nothing, and its refusal, if it refuses,
// is reported before anything is allocated for the page.
void refuseWhatTheFileCannotHold(const fitstool::Module& module, const MemoryFile& file)
{
    const fitstool::PageInfo info = fitstool::queryInfo(module, file.path(), 1);
    if (info.status != kStatusOk || info.info.width <= 0 || info.info.height <= 0 || info.info.bitsPerPixel <= 0) {
        return;  // loadPicture reports it
    }
    const uint64_t pixels = static_cast<uint64_t>(info.info.width) * static_cast<uint64_t>(info.info.height);
    if (pixels / 8 * static_cast<uint64_t>(info.info.bitsPerPixel) <= file.size()) return;
    const fitstool::RowHandler discard = [](const uint8_t*, std::size_t, int32_t, uint32_t) { return kStatusOk; };
    const fitstool::LoadResult result = fitstool::loadRows(module, file.path(), fitstool::bitmapFor(info.info),
                                                           info.pageNumber, discard);
    if (result.status != kStatusOk) {
        throw ToolError(fitstool::kExitFilter,
                        file.path() + ": " +
                            fitstool::describeStatus(result.status, file.path(), fitstool::Direction::Reading),
                        result.status);
    }
}

// The first page of the sealed file as a pixbuf. `wanted`, when given, is
// asked the page's size and may shrink it (0 x 0: the caller wanted only
// the size, and no pixbuf is made).
GdkPixbuf* decode(const MemoryFile& file, GdkPixbufModuleSizeFunc sizeFunc, gpointer userData)
{
    const LoadedModule& filter = filterModule();
    if (!filter.module) throw LoadFailure{GDK_PIXBUF_ERROR_FAILED, filter.failure};

    Image page;
    try {
        refuseWhatTheFileCannotHold(*filter.module, file);
        int32_t pageNumber = 0;
        page = fitstool::loadPicture(*filter.module, file.path(), 1, pageNumber);
    } catch (const ToolError& e) {
        const auto code = e.status() == fitstool::kHostStatusNoMemory ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                                                       : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
        throw LoadFailure{code, withoutPath(e.what(), file.path())};
    }

    int width = page.width;
    int height = page.height;
    if (sizeFunc != nullptr) {
        sizeFunc(&width, &height, userData);
        if (width <= 0 || height <= 0) return nullptr;
    }
    fitstool::ViewOptions view;
    if (page.bits == 16) {
        view.stretch.interval = fitstool::Interval::ZScale;
        view.stretch.transfer = fitstool::Transfer::Linear;
    }
    // Shrinking is done here, with the box filter; a larger picture is left
    // to gdk-pixbuf's own scaling of the page.
    if (width < page.width || height < page.height) {
        view.size = fitstool::Size{std::min(width, page.width), std::min(height, page.height)};
    }
    const Image picture = fitstool::viewOf(std::move(page), view);

    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
    if (pixbuf == nullptr) {
        throw LoadFailure{GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                          "not enough memory for a " + std::to_string(picture.width) + " x " +
                              std::to_string(picture.height) + " picture"};
    }
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const auto w = static_cast<std::size_t>(picture.width);
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* in = picture.row(y);
        guchar* out = pixels + static_cast<std::size_t>(y) * stride;
        for (std::size_t x = 0; x < w; ++x) {
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        }
    }
    return pixbuf;
}

void report(GError** error, const LoadFailure& failure)
{
    g_set_error_literal(error, GDK_PIXBUF_ERROR, failure.code, failure.message.c_str());
}

// Runs `work`, turning every failure into a GError.
template <typename Work>
bool guarded(GError** error, Work&& work)
{
    try {
        work();
        return true;
    } catch (const LoadFailure& f) {
        report(error, f);
    } catch (const std::bad_alloc&) {
        report(error, {GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to load the FITS file"});
    } catch (const std::exception& e) {
        report(error, {GDK_PIXBUF_ERROR_FAILED, e.what()});
    } catch (...) {
        report(error, {GDK_PIXBUF_ERROR_FAILED, "the FITS file cannot be loaded"});
    }
    return false;
}

// --- gdk-pixbuf's entry points ---------------------------------------------

GdkPixbuf* loadFile(FILE* f, GError** error)
{
    GdkPixbuf* pixbuf = nullptr;
    guarded(error, [&] {
        MemoryFile file;
        std::vector<uint8_t> chunk(1 << 16);
        for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), f)) != 0;) file.append(chunk.data(), got);
        if (std::ferror(f)) throw LoadFailure{GDK_PIXBUF_ERROR_FAILED, "cannot read the file"};
        file.seal();
        pixbuf = decode(file, nullptr, nullptr);
    });
    return pixbuf;
}

struct Incremental {
    GdkPixbufModuleSizeFunc size;
    GdkPixbufModulePreparedFunc prepared;
    GdkPixbufModuleUpdatedFunc updated;
    gpointer user;
    MemoryFile file;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error)
{
    Incremental* context = nullptr;
    guarded(error, [&] { context = new Incremental{size, prepared, updated, user, {}}; });
    return context;
}

gboolean loadIncrement(gpointer data, const guchar* buf, guint size, GError** error)
{
    auto* context = static_cast<Incremental*>(data);
    return guarded(error, [&] { context->file.append(buf, size); }) ? TRUE : FALSE;
}

// The whole file is needed before anything can be shown: the picture is
// prepared and updated once, here.
gboolean stopLoad(gpointer data, GError** error)
{
    std::unique_ptr<Incremental> context(static_cast<Incremental*>(data));
    const bool ok = guarded(error, [&] {
        context->file.seal();
        GdkPixbuf* pixbuf = decode(context->file, context->size, context->user);
        if (pixbuf == nullptr) return;
        if (context->prepared != nullptr) context->prepared(pixbuf, nullptr, context->user);
        if (context->updated != nullptr) {
            context->updated(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                             context->user);
        }
        g_object_unref(pixbuf);
    });
    return ok ? TRUE : FALSE;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module)
{
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

void fill_info(GdkPixbufFormat* info)
{
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("SIMPLE  ="), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    // image/fits, and the names the shared MIME database gives the type
    // (application/fits, with image/x-fits as an alias), by which viewers
    // that ask the database look for a loader.
    static const gchar* mimeTypes[] = {"image/fits", "application/fits", "image/x-fits", nullptr};
    static const gchar* extensions[] = {"fits", "fit", "fts", nullptr};
    info->name = const_cast<gchar*>("fits");
    info->signature = signature;
    info->description = const_cast<gchar*>("FITS image");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("");
}

} // extern "C"
