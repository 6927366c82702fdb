/* The kernel services the filter calls for all memory, file and byte work.
 *
 * Counts, handles and results are signed 32-bit. Every allocation,
 * reallocation and release carries the caller's line number and a
 * NUL-terminated UTF-16 tag naming the caller's source area. Results that
 * are documented as ignored (free, close, copy, fill, prepare) are still
 * returned so that an implementation can report them to a ledger.
 */
#ifndef FITSFILTER_HOST_KERNEL_H
#define FITSFILTER_HOST_KERNEL_H

#include <stdint.h>
#ifdef __cplusplus
#define FITSFILTER_CHAR16 char16_t
#else
#include <uchar.h>
#define FITSFILTER_CHAR16 char16_t
#endif

#include "filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows pemrox.dll's .def file names its exports; elsewhere the
 * library is built with hidden visibility and exports what is marked here.
 * The services use the C calling convention (FLT_CALL, see filter.h). */
#if defined(_WIN32)
#define PEMROX_API
#else
#define PEMROX_API __attribute__((visibility("default")))
#endif

/* kernelOpen flags and modes used by the filter. */
enum {
    kOpenFlagsRead = 0, /* with kOpenModeRead: an existing file, read and seek */
    kOpenModeRead = 0x100,
    kOpenFlagsCreate = 0x102, /* with kOpenModeCreate: create or open, write and seek */
    kOpenModeCreate = 0x80
};

/* kernelSeek origins. */
enum { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

/* A block of count x size bytes, or null. First contents unspecified. */
PEMROX_API void* FLT_CALL kernelAlloc(int32_t count, int32_t size, int32_t line,
                                      const FITSFILTER_CHAR16* tag);
/* A block of newSize bytes holding the old contents, or null (the old block
 * then stays valid). */
PEMROX_API void* FLT_CALL kernelRealloc(void* block, int32_t newSize, int32_t line,
                                        const FITSFILTER_CHAR16* tag);
PEMROX_API int32_t FLT_CALL kernelFree(void* block, int32_t line, const FITSFILTER_CHAR16* tag);

PEMROX_API int32_t FLT_CALL kernelCompare(const void* a, const void* b, int32_t count); /* 0 when equal */
PEMROX_API int32_t FLT_CALL kernelCopy(void* destination, const void* source, int32_t count);
PEMROX_API int32_t FLT_CALL kernelFill(void* destination, int32_t value, int32_t count);

/* A handle, or -1 on failure. */
PEMROX_API int32_t FLT_CALL kernelOpen(const char* fileName, int32_t flags, int32_t mode);
PEMROX_API int32_t FLT_CALL kernelClose(int32_t handle);
/* Bytes transferred at the current position, which advances by that count.
 * A count other than asked means end of file or a real error. */
PEMROX_API int32_t FLT_CALL kernelRead(int32_t handle, void* buffer, int32_t count);
PEMROX_API int32_t FLT_CALL kernelWrite(int32_t handle, const void* buffer, int32_t count);
/* The new position from the start of the file. */
PEMROX_API int32_t FLT_CALL kernelSeek(int32_t handle, int64_t offset, int32_t origin);

PEMROX_API int32_t FLT_CALL kernelPrepare8BitBitmap(BitmapDescriptor* bitmap);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FITSFILTER_HOST_KERNEL_H */
