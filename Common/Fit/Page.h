// What both readers share after a successful scan: the page count, the
// clamp of the requested page and the geometry of the chosen page.
#pragma once

#include <cstdint>

#include "Common/io/FitReader.h"
#include "host/filter.h"

namespace fitsfilter {

struct Page {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t dataOffset;
};

inline int32_t pageCount(const FitReader& reader) { return reader.extensionCount + 1; }

// Clamps the host's page number in place to 1..pages and returns that page:
// page 1 is the primary image, page n >= 2 directory entry n - 2.
inline Page selectPage(const FitReader& reader, ReadOptions& options) {
    const int32_t pages = pageCount(reader);
    if (options.pageNumber > pages) options.pageNumber = pages;
    if (options.pageNumber < 1) options.pageNumber = 1;
    if (options.pageNumber == 1) return {reader.width, reader.height, reader.bitsPerPixel, reader.dataOffset};
    const FitImageEntry& entry = reader.extensions[options.pageNumber - 2];
    return {entry.width, entry.height, entry.bitsPerPixel, entry.dataOffset};
}

inline int32_t colorOrderFor(int32_t bitsPerPixel) {
    return bitsPerPixel == 8 ? kColorOrderGrey8 : bitsPerPixel == 32 ? kColorOrderGrey32 : kColorOrderOther;
}

// The scan both readers start with: the file measured and rewound, the
// signature, the primary header (and the directory of image extensions when
// it says EXTEND = T), then the host's page selected. The scan owns the
// directory and releases it, under the readers' tag, when it goes, whatever
// run() returned. The release carries `line`, the line on which the entry
// point declared its scan, so that fltInfo's and fltLoad's releases of
// their directories are told apart in the kernel's records.
class PageScan {
public:
    explicit PageScan(int32_t handle, int32_t line = callerLine()) : directory_(reader_, line) {
        prepareReader(reader_, handle);
    }
    PageScan(const PageScan&) = delete;
    PageScan& operator=(const PageScan&) = delete;

    // kStatusOk with page() selected and the host's page number clamped in
    // place, or the status of the signature or header scan.
    [[nodiscard]] Status run(ReadOptions& options) {
        if (const Status s = readSignature(reader_); s != kStatusOk) return s;
        if (const Status s = scanPrimaryHeader(reader_); s != kStatusOk) return s;
        page_ = selectPage(reader_, options);
        return kStatusOk;
    }

    const FitReader& reader() const { return reader_; }
    const Page& page() const { return page_; }

private:
    FitReader reader_{};
    DirectoryRelease directory_;
    Page page_{};
};

}  // namespace fitsfilter
