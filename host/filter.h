/* The boundary between a host imaging toolkit and the FITS filter module.
 *
 * Usable from C and C++. The module exports exactly three functions,
 * fltInfo, fltLoad and fltSave; each takes one record of the host's and
 * returns a status code. Records stay the host's: the filter reads them,
 * writes only the fields documented below, and keeps no pointer to them
 * after it returns. One record must not serve two calls at the same time.
 */
#ifndef FITSFILTER_HOST_FILTER_H
#define FITSFILTER_HOST_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the module's .def file names its exports, and every function
 * and callback here uses the C calling convention whatever a host's compiler
 * takes as its default (on 32-bit x86 the two can differ). */
#if defined(_WIN32)
#define FLT_EXPORT
#define FLT_CALL __cdecl
#elif defined(FITSFILTER_BUILDING_MODULE)
#define FLT_EXPORT __attribute__((visibility("default")))
#define FLT_CALL
#else
#define FLT_EXPORT
#define FLT_CALL
#endif

/* Status codes: 1 is success, every failure an entry point reports is
 * negative. A status returned by a host callback that ends an operation is
 * passed back unchanged, so a host may also see its own values. */
enum {
    kStatusOk = 1,
    kStatusNoMemory = -1,
    kStatusWriteFailed = -5,
    kStatusReadFailed = -7,
    kStatusNoFileName = -8,
    kStatusBadFormat = -9,
    kStatusOpenFailed = -10,
    kStatusExtraAxis = -11,
    kStatusCreateFailed = -14,
    kStatusBadDepth = -27,
    kStatusNoAxes = -144
};

enum {
    kFormatFits = 295,        /* InfoRecord.formatCode */
    kOrientationFileOrder = 4 /* bitmap row 0 is the first row stored in the file */
};

/* Codes written into BitmapDescriptor.colorOrder and InfoRecord.colorOrder. */
enum { kColorOrderGrey8 = 0, kColorOrderGrey32 = 1, kColorOrderOther = 2 };

/* RowSink flags: kRowFlagsBase always, First on row 0, Last on row height - 1. */
enum { kRowFlagsBase = 3, kRowFlagFirst = 4, kRowFlagLast = 8 };

/* Depth bits fltSave sets (never clears) in SaveRequest.flags. */
enum {
    kSaveFlagDepthOther = 0x1000, /* bitsPerPixel above 8 and not 16 */
    kSaveFlagDepth16 = 0x4000
};

typedef struct BitmapDescriptor {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t orientation;
    int32_t colorOrder;
} BitmapDescriptor;

typedef struct ReadOptions {
    uint32_t passThrough1; /* copied into InfoRecord, otherwise unused */
    uint32_t passThrough2;
    int32_t pageNumber; /* 1-based; clamped in place to 1..pages */
} ReadOptions;

typedef struct InfoRecord {
    int32_t formatCode;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint64_t byteSize; /* height x row length padded to 4 bytes */
    int32_t orientation;
    int32_t colorOrder;
    int32_t pageNumber;
    int32_t totalPages; /* written only for a file with image extensions */
    uint32_t passThrough1;
    uint32_t passThrough2;
} InfoRecord;

typedef struct InfoRequest {
    int32_t fileHandle; /* opened by the host; the filter moves its position */
    InfoRecord* info;
    ReadOptions* options;
} InfoRequest;

/* Receives one converted row. rowData holds exactly one row of the page
 * (width, 2 x width or 4 x width bytes for 8, 16 and 32 bits) and is only
 * valid until the callback returns. Any result other than kStatusOk ends the
 * load, and that result is what fltLoad returns. */
typedef int32_t(FLT_CALL* RowSink)(uintptr_t sinkContext, BitmapDescriptor* bitmap, uint8_t* rowData,
                                   uint32_t flags, int32_t rowIndex, int32_t rowCount, uintptr_t userData);

typedef struct LoadRequest {
    const char* fileName; /* NUL-terminated; null when the host gives none */
    BitmapDescriptor* bitmap;
    RowSink rowSink;
    uintptr_t userData;
    uintptr_t sinkContext;
    ReadOptions* options;
} LoadRequest;

/* Prepares the row source. Succeeds with any value of 1 or more; on success
 * *rowBuffer holds at least (bitsPerPixel / 8) x width bytes that the filter
 * may change. May change *flags. */
typedef int32_t(FLT_CALL* BeginSave)(BitmapDescriptor* bitmap, uintptr_t* saveContext, int32_t bitsPerPixel,
                                     uint32_t* flags, uint8_t** rowBuffer, int32_t rowCount,
                                     uintptr_t userData1, uintptr_t userData2, uintptr_t* saveExtra);

/* Called exactly once on every exit after BeginSave, also when BeginSave
 * failed; its result is ignored. */
typedef int32_t(FLT_CALL* EndSave)(BitmapDescriptor* bitmap, uintptr_t* saveContext, uint32_t* flags,
                                   uint8_t** rowBuffer, uintptr_t* saveExtra);

/* Fills rowBuffer with bitmap row rowIndex at the requested depth (16-bit
 * samples low byte first). Any result other than kStatusOk ends the save. */
typedef int32_t(FLT_CALL* FetchRows)(BitmapDescriptor* bitmap, uintptr_t saveContext, uint8_t* rowBuffer,
                                     int32_t rowIndex, int32_t rowCount, uint32_t flags, uintptr_t userData1,
                                     uintptr_t userData2, uintptr_t saveExtra);

typedef struct SaveRequest {
    const char* fileName;
    BitmapDescriptor* bitmap;
    int32_t bitsPerPixel; /* depth of the file's samples: 8, 16 or 32 */
    int32_t reserved1;    /* host field the filter does not read */
    uint32_t flags;       /* the filter sets one kSaveFlagDepth* bit */
    uintptr_t userData1;
    uintptr_t userData2;
    uintptr_t reserved2; /* host field the filter does not read */
    BeginSave beginSave;
    EndSave endSave;
    FetchRows fetchRows;
} SaveRequest;

FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest* request);
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest* request);
FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest* request);

typedef int32_t(FLT_CALL* FltInfoFn)(InfoRequest*);
typedef int32_t(FLT_CALL* FltLoadFn)(LoadRequest*);
typedef int32_t(FLT_CALL* FltSaveFn)(SaveRequest*);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
static_assert(sizeof(BitmapDescriptor) == 20);
static_assert(offsetof(BitmapDescriptor, colorOrder) == 16);
static_assert(sizeof(ReadOptions) == 12 && offsetof(ReadOptions, pageNumber) == 8);
static_assert(offsetof(InfoRecord, byteSize) == 16);
static_assert(offsetof(InfoRecord, orientation) == 24);
static_assert(offsetof(InfoRecord, passThrough2) == 44 && sizeof(InfoRecord) == 48);
static_assert(offsetof(InfoRequest, info) == sizeof(void*));
static_assert(offsetof(LoadRequest, options) == 5 * sizeof(void*));
static_assert(offsetof(SaveRequest, flags) == 2 * sizeof(void*) + 8);
static_assert(offsetof(SaveRequest, beginSave) == 3 * sizeof(void*) + 8 + 3 * sizeof(uintptr_t));
static_assert(offsetof(SaveRequest, fetchRows) == offsetof(SaveRequest, beginSave) + 2 * sizeof(void*));
/* The request records with each pointer's width spelt out: 4 bytes for a
 * 32-bit host (32-bit Windows among them), 8 for a 64-bit one. */
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(void*) == 4 && sizeof(uintptr_t) == 4 && sizeof(RowSink) == 4);
static_assert(offsetof(InfoRequest, info) == 4 && offsetof(InfoRequest, options) == 8 &&
              sizeof(InfoRequest) == 12);
static_assert(offsetof(LoadRequest, rowSink) == 8 && offsetof(LoadRequest, userData) == 12);
static_assert(offsetof(LoadRequest, sinkContext) == 16 && offsetof(LoadRequest, options) == 20 &&
              sizeof(LoadRequest) == 24);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 8 && offsetof(SaveRequest, flags) == 16);
static_assert(offsetof(SaveRequest, userData1) == 20 && offsetof(SaveRequest, reserved2) == 28);
static_assert(offsetof(SaveRequest, beginSave) == 32 && offsetof(SaveRequest, fetchRows) == 40 &&
              sizeof(SaveRequest) == 44);
#else
static_assert(sizeof(void*) == 8 && sizeof(uintptr_t) == 8 && sizeof(RowSink) == 8);
static_assert(offsetof(InfoRequest, info) == 8 && offsetof(InfoRequest, options) == 16 &&
              sizeof(InfoRequest) == 24);
static_assert(offsetof(LoadRequest, rowSink) == 16 && offsetof(LoadRequest, userData) == 24);
static_assert(offsetof(LoadRequest, sinkContext) == 32 && offsetof(LoadRequest, options) == 40 &&
              sizeof(LoadRequest) == 48);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 16 && offsetof(SaveRequest, flags) == 24);
static_assert(offsetof(SaveRequest, userData1) == 32 && offsetof(SaveRequest, reserved2) == 48);
static_assert(offsetof(SaveRequest, beginSave) == 56 && offsetof(SaveRequest, fetchRows) == 72 &&
              sizeof(SaveRequest) == 80);
#endif
#endif

#endif /* FITSFILTER_HOST_FILTER_H */
