/* The smallest useful Windows host: loads fitsfilter.dll with LoadLibrary,
 * asks fltInfo about every page of a file and loads each page, then saves
 * page 2 to a new file and loads that back.
 *
 *     example_host_win FILE.fits OUT.fits
 *
 * prints one line per page, "page N: W x H, B bits, R rows", then "saved
 * page 2: W x H, B bits, loads back the same", and exits with 0 when every
 * call succeeded. It links pemrox.dll's import library for the kernel
 * services (kernelOpen, kernelClose) and needs nothing else beside the
 * two DLLs. */
#include <host/filter.h>
#include <host/kernel.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One page held in memory: rows of rowBytes bytes, in file order. */
typedef struct Page {
    BitmapDescriptor bitmap;
    int32_t rowBytes;
    int32_t rows;
    uint8_t* pixels;
} Page;

static int32_t FLT_CALL keepRow(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags,
                                int32_t rowIndex, int32_t rowCount, uintptr_t userData) {
    Page* page = (Page*)context;
    (void)bitmap;
    (void)flags;
    (void)rowCount;
    (void)userData;
    if (rowIndex < 0 || rowIndex >= page->bitmap.height) return kStatusReadFailed;
    memcpy(page->pixels + (size_t)rowIndex * (size_t)page->rowBytes, row, (size_t)page->rowBytes);
    ++page->rows;
    return kStatusOk;
}

/* The save's callbacks hand out the rows of a Page. */
static int32_t FLT_CALL beginSave(BitmapDescriptor* bitmap, uintptr_t* saveContext, int32_t bitsPerPixel,
                                  uint32_t* flags, uint8_t** rowBuffer, int32_t rowCount, uintptr_t userData1,
                                  uintptr_t userData2, uintptr_t* saveExtra) {
    Page* page = (Page*)userData1;
    (void)bitmap;
    (void)bitsPerPixel;
    (void)flags;
    (void)rowCount;
    (void)userData2;
    (void)saveExtra;
    *rowBuffer = (uint8_t*)malloc((size_t)page->rowBytes);
    *saveContext = (uintptr_t)page;
    return *rowBuffer != NULL ? kStatusOk : kStatusNoMemory;
}

static int32_t FLT_CALL endSave(BitmapDescriptor* bitmap, uintptr_t* saveContext, uint32_t* flags,
                                uint8_t** rowBuffer, uintptr_t* saveExtra) {
    (void)bitmap;
    (void)saveContext;
    (void)flags;
    (void)saveExtra;
    free(*rowBuffer);
    *rowBuffer = NULL;
    return kStatusOk;
}

static int32_t FLT_CALL fetchRow(BitmapDescriptor* bitmap, uintptr_t saveContext, uint8_t* rowBuffer,
                                 int32_t rowIndex, int32_t rowCount, uint32_t flags, uintptr_t userData1,
                                 uintptr_t userData2, uintptr_t saveExtra) {
    const Page* page = (const Page*)saveContext;
    (void)bitmap;
    (void)rowCount;
    (void)flags;
    (void)userData1;
    (void)userData2;
    (void)saveExtra;
    memcpy(rowBuffer, page->pixels + (size_t)rowIndex * (size_t)page->rowBytes, (size_t)page->rowBytes);
    return kStatusOk;
}

/* fltInfo on a handle of our own, then fltLoad of the same page. */
static int loadPage(FltInfoFn info, FltLoadFn load, const char* path, int32_t number, int32_t* pages,
                    Page* page) {
    InfoRecord record;
    ReadOptions options = {0, 0, number};
    InfoRequest infoRequest;
    LoadRequest loadRequest;
    int32_t status;
    int32_t handle = kernelOpen(path, kOpenFlagsRead, kOpenModeRead);
    if (handle == -1) {
        fprintf(stderr, "cannot open %s\n", path);
        return 0;
    }
    memset(&record, 0, sizeof record);
    record.totalPages = 1;
    infoRequest.fileHandle = handle;
    infoRequest.info = &record;
    infoRequest.options = &options;
    status = info(&infoRequest);
    kernelClose(handle);
    if (status != kStatusOk) {
        fprintf(stderr, "fltInfo: status %d\n", (int)status);
        return 0;
    }
    *pages = record.totalPages;
    memset(page, 0, sizeof *page);
    page->bitmap.width = record.width;
    page->bitmap.height = record.height;
    page->bitmap.bitsPerPixel = record.bitsPerPixel;
    page->rowBytes = record.bitsPerPixel / 8 * record.width;
    page->pixels =
        (uint8_t*)calloc((size_t)record.height > 0 ? (size_t)record.height : 1, (size_t)page->rowBytes + 1);
    if (page->pixels == NULL) return 0;
    loadRequest.fileName = path;
    loadRequest.bitmap = &page->bitmap;
    loadRequest.rowSink = keepRow;
    loadRequest.userData = 0;
    loadRequest.sinkContext = (uintptr_t)page;
    loadRequest.options = &options;
    status = load(&loadRequest);
    if (status != kStatusOk) {
        fprintf(stderr, "fltLoad: status %d\n", (int)status);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    HMODULE module;
    FltInfoFn info;
    FltLoadFn load;
    FltSaveFn save;
    int32_t pages = 1;
    int32_t number;
    Page kept;
    Page again;
    SaveRequest request;
    int32_t status;
    int32_t ignored;

    if (argc != 3) {
        fprintf(stderr, "usage: example_host_win FILE.fits OUT.fits\n");
        return 2;
    }
    module = LoadLibraryA("fitsfilter.dll");
    if (module == NULL) {
        fprintf(stderr, "cannot load fitsfilter.dll: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    /* GetProcAddress gives a FARPROC; void (*)(void) is the type that GCC
     * lets convert to any other function pointer without a warning. */
    info = (FltInfoFn)(void (*)(void))GetProcAddress(module, "fltInfo");
    load = (FltLoadFn)(void (*)(void))GetProcAddress(module, "fltLoad");
    save = (FltSaveFn)(void (*)(void))GetProcAddress(module, "fltSave");
    if (info == NULL || load == NULL || save == NULL) {
        fprintf(stderr, "fitsfilter.dll lacks its entry points\n");
        return 1;
    }

    memset(&kept, 0, sizeof kept);
    for (number = 1; number <= pages; ++number) {
        Page page;
        if (!loadPage(info, load, argv[1], number, &pages, &page)) return 1;
        printf("page %d: %d x %d, %d bits, %d rows\n", (int)number, (int)page.bitmap.width,
               (int)page.bitmap.height, (int)page.bitmap.bitsPerPixel, (int)page.rows);
        if (number == 2) {
            kept = page;
        } else {
            free(page.pixels);
        }
    }
    if (kept.pixels == NULL) {
        fprintf(stderr, "%s has no page 2\n", argv[1]);
        return 1;
    }

    memset(&request, 0, sizeof request);
    request.fileName = argv[2];
    request.bitmap = &kept.bitmap;
    request.bitsPerPixel = kept.bitmap.bitsPerPixel;
    request.userData1 = (uintptr_t)&kept;
    request.beginSave = beginSave;
    request.endSave = endSave;
    request.fetchRows = fetchRow;
    status = save(&request);
    if (status != kStatusOk) {
        fprintf(stderr, "fltSave: status %d\n", (int)status);
        return 1;
    }
    if (!loadPage(info, load, argv[2], 1, &ignored, &again)) return 1;
    if (again.bitmap.width != kept.bitmap.width || again.bitmap.height != kept.bitmap.height ||
        again.bitmap.bitsPerPixel != kept.bitmap.bitsPerPixel ||
        memcmp(again.pixels, kept.pixels, (size_t)kept.rowBytes * (size_t)kept.bitmap.height) != 0) {
        fprintf(stderr, "%s does not load back as the page saved\n", argv[2]);
        return 1;
    }
    printf("saved page 2: %d x %d, %d bits, loads back the same\n", (int)kept.bitmap.width,
           (int)kept.bitmap.height, (int)kept.bitmap.bitsPerPixel);
    free(again.pixels);
    free(kept.pixels);
    FreeLibrary(module);
    return 0;
}
