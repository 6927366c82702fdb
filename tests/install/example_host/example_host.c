/* The smallest useful host: loads the module, asks fltInfo about every page
 * of a file and loads each page, counting the rows that arrive.
 *
 *     example_host FILE.fits
 *
 * prints one line per page, "page N: W x H, B bits, R rows", and exits with
 * 0 when every call succeeded. */
#include <host/filter.h>
#include <host/kernel.h>

#include <dlfcn.h>
#include <stdio.h>

static int32_t countRow(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags,
                        int32_t rowIndex, int32_t rowCount, uintptr_t userData) {
    (void)bitmap;
    (void)row;
    (void)flags;
    (void)rowIndex;
    (void)rowCount;
    (void)userData;
    ++*(int32_t*)context;
    return kStatusOk;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: example_host FILE.fits\n");
        return 2;
    }
    void* module = dlopen(FITSFILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", FITSFILTER_MODULE_PATH, dlerror());
        return 1;
    }
    FltInfoFn info = (FltInfoFn)dlsym(module, "fltInfo");
    FltLoadFn load = (FltLoadFn)dlsym(module, "fltLoad");
    if (info == NULL || load == NULL) {
        fprintf(stderr, "the module lacks its entry points\n");
        return 1;
    }
    int32_t pages = 1;
    for (int32_t page = 1; page <= pages; ++page) {
        InfoRecord record = {0};
        record.totalPages = 1;
        ReadOptions options = {0, 0, page};
        int32_t handle = kernelOpen(argv[1], kOpenFlagsRead, kOpenModeRead);
        if (handle == -1) {
            fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
        InfoRequest infoRequest = {handle, &record, &options};
        int32_t status = info(&infoRequest);
        kernelClose(handle);
        if (status != kStatusOk) {
            fprintf(stderr, "fltInfo: status %d\n", (int)status);
            return 1;
        }
        pages = record.totalPages;

        BitmapDescriptor bitmap = {record.width, record.height, record.bitsPerPixel, 0, 0};
        int32_t rows = 0;
        LoadRequest loadRequest = {argv[1], &bitmap, countRow, 0, (uintptr_t)&rows, &options};
        status = load(&loadRequest);
        if (status != kStatusOk) {
            fprintf(stderr, "fltLoad: status %d\n", (int)status);
            return 1;
        }
        printf("page %d: %d x %d, %d bits, %d rows\n", (int)page, (int)record.width, (int)record.height,
               (int)record.bitsPerPixel, (int)rows);
    }
    dlclose(module);
    return 0;
}
