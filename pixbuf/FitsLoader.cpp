// libpixbufloader-fits.so: FITS pictures for every program that reads
// pictures through gdk-pixbuf, served by the filter module loaded at run
// time as any host loads it.
//
// The bytes gdk-pixbuf hands over are kept in a sealed snapshot (as the
// program keeps its inputs), so that the filter's description of a page and
// its delivery of the rows see the same bytes, and nothing the loader does
// depends on the user's file staying as it was. The first picture of the
// file is shown, by its physical values through the zscale interval and a
// linear ramp (a pixbuf has 8 bits per sample), whatever its depth; its
// blanks (BLANK, NaN, +-Inf) are transparent. A cube of three planes is
// shown in colour, and a camera's colour mosaic (BAYERPAT) demosaiced. A caller that asks for a
// smaller picture (a thumbnailer) gets it box-filtered from the page.
//
// Nothing may escape into the program that loads the loader: every entry
// point catches everything and reports it as a GError.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "fitshost/base/Errors.hpp"
#include "fitshost/module/EntryPoints.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/input/Snapshot.hpp"
#include "fitshost/view/PhysicalStretch.hpp"
#include "fitshost/view/PhysicalView.hpp"
#include "fitshost/view/View.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Where the installed module lies relative to the installed loader; the
// folder the loader is linked into in its build tree, and the module built
// there.
#ifndef FITSFILTER_LOADER_MODULE_RELDIR
#define FITSFILTER_LOADER_MODULE_RELDIR "../fitsfilter"
#endif
#ifndef FITSFILTER_BUILD_LOADER_DIR
#define FITSFILTER_BUILD_LOADER_DIR ""
#endif
#ifndef FITSFILTER_BUILD_MODULE
#define FITSFILTER_BUILD_MODULE ""
#endif

namespace {

using fitshost::Image;
using fitshost::ToolError;

// A failure of one load, as gdk-pixbuf reports it.
struct LoadFailure {
    GdkPixbufError code;
    std::string message;
};

// --- the filter module: found beside the loader, loaded once ---------------

std::filesystem::path loaderDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loaderDir), &info) == 0 || info.dli_fname == nullptr) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

struct LoadedModule {
    std::unique_ptr<fitshost::Module> module;
    std::string failure;
};

// The module is loaded on first use and stays for the life of the process
// (gdk-pixbuf never unloads a loader either). As with the program, the
// loader built in the build tree loads the module built there, and every
// other copy the installed module, relative to the loader; none looks in
// folders that merely happen to hold a module.
const LoadedModule& filterModule() {
    static const LoadedModule loaded = [] {
        LoadedModule m;
        try {
            const std::filesystem::path path =
                fitshost::defaultModulePath({loaderDir(), FITSFILTER_BUILD_LOADER_DIR,
                                             FITSFILTER_BUILD_MODULE, FITSFILTER_LOADER_MODULE_RELDIR});
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) {
                m.failure = "the FITS filter module is not installed: " + path.string() + " is missing";
                return m;
            }
            m.module = std::make_unique<fitshost::Module>(path.string());
        } catch (const std::exception& e) {
            m.failure = e.what();
        } catch (...) {
            m.failure = "the FITS filter module cannot be loaded";
        }
        return m;
    }();
    return loaded;
}

// --- the input: a sealed snapshot -----------------------------------------

// What every load of the process holds is reserved from one budget, as the
// program's jobs share theirs: FITSFILTER_MEMORY when it is a size, read
// on the first load, else the desktop's default (Budget.hpp says why it is
// smaller than the program's). A malformed value cannot be reported to
// anyone from inside a viewer: the default stays.
fitshost::MemoryBudget& budget() {
    static fitshost::MemoryBudget shared = [] {
        const std::optional<std::string> variable = fitshost::memoryVariable();
        const std::optional<std::uint64_t> size =
            variable ? fitshost::parseMemorySize(*variable) : std::nullopt;
        return fitshost::MemoryBudget(size.value_or(fitshost::desktopMemoryLimit(fitshost::physicalMemory())),
                                      fitshost::kMemoryVariable);
    }();
    return shared;
}

// The snapshot's name, which starts the host's messages; gdk-pixbuf names
// the file itself.
constexpr const char* kInputName = "FITS data";

// --- decoding --------------------------------------------------------------

// A host message as gdk-pixbuf reports it: without the snapshot's name that
// starts it (gdk-pixbuf names the file itself), and with "the file" for the
// /proc path the filter was given.
std::string forGdkPixbuf(std::string message) {
    const std::string start = std::string(kInputName) + ": ";
    if (message.rfind(start, 0) == 0) message.erase(0, start.size());
    const std::string proc = "/proc/self/fd/";
    for (std::size_t at; (at = message.find(proc)) != std::string::npos;) {
        std::size_t end = at + proc.size();
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
        message.replace(at, end - at, "the file");
    }
    return message;
}

LoadFailure failureOf(const ToolError& e) {
    const auto code = e.status() == fitshost::kHostStatusNoMemory ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                                                  : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    return {code, forGdkPixbuf(e.what())};
}

// The first page of the file as a pixbuf. `sizeFunc`, when given, is told
// the page's size and may shrink it (to 0 x 0: the caller wanted only the
// size, and no pixbuf is made).
GdkPixbuf* decode(fitshost::Snapshot file, GdkPixbufModuleSizeFunc sizeFunc, gpointer userData) {
    const LoadedModule& filter = filterModule();
    if (!filter.module) throw LoadFailure{GDK_PIXBUF_ERROR_FAILED, filter.failure};

    // Files as archives ship them (compressed, tile-compressed, images
    // behind an empty primary) are prepared as the program prepares them,
    // every picture by its physical values: the first page is the first
    // picture found.
    const fitshost::PreparedInput prepared(std::move(file), false,
                                           fitshost::PreparedInput::Use::LoadPhysical);
    const fitshost::PreparedPage first = prepared.page(1, fitshost::PreparedInput::Detail::Full);
    const fitshost::Snapshot& input = first.snapshot();
    // A file handed whole holds no image the program found: the filter's
    // refusal says what is wrong with it.
    if (!first.physical()) {
        int32_t pageNumber = 0;
        (void)fitshost::loadPicture(*filter.module, input, first.filterPage(), pageNumber);
        throw LoadFailure{GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the FITS file holds no image"};
    }
    const fitshost::PhysicalPage& values = first.values();

    int width = values.width;
    int height = values.height;
    if (sizeFunc != nullptr) {
        sizeFunc(&width, &height, userData);
        if (width <= 0 || height <= 0) return nullptr;
    }
    fitshost::StretchMode zscale;
    zscale.interval = fitshost::Interval::ZScale;
    zscale.transfer = fitshost::Transfer::Linear;
    // A cube of three planes in colour, a camera's mosaic demosaiced, as
    // the program shows them.
    fitshost::PhysicalViewOptions shown;
    shown.stretch = zscale;
    Image page =
        fitshost::physicalView(values, shown, fitshost::BlankForm::Alpha, &input.budget(), input.name());
    // Shrinking is done here, with the box filter; a larger picture is left
    // to gdk-pixbuf's own scaling of the page.
    fitshost::ViewOptions view;
    if (width < values.width || height < values.height) {
        view.size = fitshost::Size{std::min(width, values.width), std::min(height, values.height)};
    }
    const Image picture = fitshost::viewOf(std::move(page), view, &input.budget(), input.name());

    const bool alpha = picture.channels == 2 || picture.channels == 4;
    const bool colour = picture.channels >= 3;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, picture.width, picture.height);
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
        if (colour) {
            std::memcpy(out, in, picture.rowBytes());  // RGB or RGBA, as a pixbuf holds them
        } else if (alpha) {
            for (std::size_t x = 0; x < w; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
                out[4 * x + 3] = in[2 * x + 1];
            }
        } else {
            for (std::size_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        }
    }
    return pixbuf;
}

// A GError's message must be UTF-8 (GLib's contract: clients show it in a
// label, escape it as markup, convert it for a script), while a host
// message quotes the file's own cards, whose bytes may be anything. The
// message gets the program's escapes for control characters, as its
// standard error shows them, and U+FFFD for every byte of no UTF-8
// sequence, as its JSON shows them.
void report(GError** error, const LoadFailure& failure) {
    const std::string escaped = fitshost::escapeControls(failure.message);
    gchar* message = g_utf8_make_valid(escaped.data(), static_cast<gssize>(escaped.size()));
    g_set_error_literal(error, GDK_PIXBUF_ERROR, failure.code, message);
    g_free(message);
}

// Runs `work`, turning every failure into a GError.
template <typename Work>
bool guarded(GError** error, Work&& work) {
    try {
        work();
        return true;
    } catch (const LoadFailure& f) {
        report(error, f);
    } catch (const ToolError& e) {
        report(error, failureOf(e));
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

GdkPixbuf* loadFile(FILE* f, GError** error) {
    GdkPixbuf* pixbuf = nullptr;
    guarded(error, [&] {
        fitshost::Snapshot input(kInputName, budget());
        std::vector<uint8_t> chunk(1 << 16);
        for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), f)) != 0;)
            input.append(chunk.data(), got);
        if (std::ferror(f)) throw LoadFailure{GDK_PIXBUF_ERROR_FAILED, "cannot read the file"};
        input.seal();
        pixbuf = decode(std::move(input), nullptr, nullptr);
    });
    return pixbuf;
}

struct Incremental {
    GdkPixbufModuleSizeFunc size;
    GdkPixbufModulePreparedFunc prepared;
    GdkPixbufModuleUpdatedFunc updated;
    gpointer user;
    fitshost::Snapshot input;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error) {
    Incremental* context = nullptr;
    guarded(error, [&] { context = new Incremental{size, prepared, updated, user, {kInputName, budget()}}; });
    return context;
}

gboolean loadIncrement(gpointer data, const guchar* buf, guint size, GError** error) {
    auto* context = static_cast<Incremental*>(data);
    return guarded(error, [&] { context->input.append(buf, size); }) ? TRUE : FALSE;
}

// The whole file is needed before anything can be shown: the picture is
// prepared and updated once, here.
gboolean stopLoad(gpointer data, GError** error) {
    std::unique_ptr<Incremental> context(static_cast<Incremental*>(data));
    const bool ok = guarded(error, [&] {
        context->input.seal();
        GdkPixbuf* pixbuf = decode(std::move(context->input), context->size, context->user);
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

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

void fill_info(GdkPixbufFormat* info) {
    // Only FITS's own signature: a file compressed whole reaches the loader
    // by its name's type alone, so that no other gzip, bzip2 or xz file is
    // ever handed to it.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("SIMPLE  ="), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    // image/fits, and the names the shared MIME database gives the type
    // (application/fits, with image/x-fits as an alias), by which viewers
    // that ask the database look for a loader; then the types of FITS
    // files compressed whole (dist/mime/fitsfilter.xml), which the loader
    // expands itself and refuses when they hold no FITS.
    static const gchar* mimeTypes[] = {"image/fits",
                                       "application/fits",
                                       "image/x-fits",
                                       "application/x-gzip-compressed-fits",
                                       "application/x-bzip2-compressed-fits",
                                       "application/x-xz-compressed-fits",
                                       nullptr};
    static const gchar* extensions[] = {"fits", "fit", "fts", nullptr};
    info->name = const_cast<gchar*>("fits");
    info->signature = signature;
    info->description = const_cast<gchar*>("FITS image");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("");
}

}  // extern "C"
