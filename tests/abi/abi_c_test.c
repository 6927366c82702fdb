/* Compiles the host headers as plain C and checks the record layout a C
 * host sees against the one the module is built with. */
#include <stddef.h>
#include <stdio.h>

#include "host/filter.h"
#include "host/kernel.h"

/* Has the signature that LoadRequest.rowSink expects, so assigning it in main makes the C compiler
   check the callback's parameters and return type. The void casts only mark the parameters as
   used. */
static int32_t sink(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                    int32_t count, uintptr_t user) {
    (void)context;
    (void)bitmap;
    (void)row;
    (void)flags;
    (void)index;
    (void)count;
    (void)user;
    return kStatusOk;
}

/* Returns 1 from the enclosing function at the first false condition, so it fits only functions
   returning int. The do/while makes it a single statement, usable after an if without braces. */
#define CHECK(cond)                        \
    do {                                   \
        if (!(cond)) {                     \
            printf("failed: %s\n", #cond); \
            return 1;                      \
        }                                  \
    } while (0)

/* Offsets and sizes of the records that hold pointer-wide fields, as a
 * 32-bit host (4-byte pointers, 32-bit Windows among them) and a 64-bit one
 * lay them out. */
struct Layout {
    const char* what;
    /* got is what this compiler produced; the other two are the expected values for 4-byte and
       8-byte pointers. */
    size_t got, bits32, bits64;
};

static int checkLayouts(void) {
    /* Padding shows in the 64-bit column: SaveRequest.flags sits at 24 and userData1 at 32, while
       with 4-byte pointers they are adjacent at 16 and 20. ReadOptions and InfoRecord have the
       same numbers in both columns. */
    const struct Layout layouts[] = {
        {"InfoRequest.info", offsetof(InfoRequest, info), 4, 8},
        {"InfoRequest.options", offsetof(InfoRequest, options), 8, 16},
        {"sizeof InfoRequest", sizeof(InfoRequest), 12, 24},
        {"LoadRequest.bitmap", offsetof(LoadRequest, bitmap), 4, 8},
        {"LoadRequest.rowSink", offsetof(LoadRequest, rowSink), 8, 16},
        {"LoadRequest.userData", offsetof(LoadRequest, userData), 12, 24},
        {"LoadRequest.sinkContext", offsetof(LoadRequest, sinkContext), 16, 32},
        {"LoadRequest.options", offsetof(LoadRequest, options), 20, 40},
        {"sizeof LoadRequest", sizeof(LoadRequest), 24, 48},
        {"SaveRequest.bitmap", offsetof(SaveRequest, bitmap), 4, 8},
        {"SaveRequest.bitsPerPixel", offsetof(SaveRequest, bitsPerPixel), 8, 16},
        {"SaveRequest.flags", offsetof(SaveRequest, flags), 16, 24},
        {"SaveRequest.userData1", offsetof(SaveRequest, userData1), 20, 32},
        {"SaveRequest.userData2", offsetof(SaveRequest, userData2), 24, 40},
        {"SaveRequest.reserved2", offsetof(SaveRequest, reserved2), 28, 48},
        {"SaveRequest.beginSave", offsetof(SaveRequest, beginSave), 32, 56},
        {"SaveRequest.endSave", offsetof(SaveRequest, endSave), 36, 64},
        {"SaveRequest.fetchRows", offsetof(SaveRequest, fetchRows), 40, 72},
        {"sizeof SaveRequest", sizeof(SaveRequest), 44, 80},
        {"sizeof ReadOptions", sizeof(ReadOptions), 12, 12},
        {"InfoRecord.passThrough2", offsetof(InfoRecord, passThrough2), 44, 44},
    };
    const int wide = sizeof(void*) == 8;
    int failed = 0;
    size_t i;
    /* Any other pointer size would leave wide at 0 and be compared with the 32-bit column, so it
       is rejected first. */
    if (sizeof(void*) != 4 && sizeof(void*) != 8) {
        printf("failed: pointers of %u bytes\n", (unsigned)sizeof(void*));
        return 1;
    }
    for (i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
        const size_t want = wide ? layouts[i].bits64 : layouts[i].bits32;
        /* A mismatch is recorded and the loop goes on, so one run reports every wrong entry, where
           CHECK would stop at the first. */
        if (layouts[i].got != want) {
            printf("failed: %s is %u, not %u\n", layouts[i].what, (unsigned)layouts[i].got, (unsigned)want);
            failed = 1;
        }
    }
    return failed;
}

int main(void) {
    LoadRequest load = {0};
    load.rowSink = sink;
    CHECK(sizeof(BitmapDescriptor) == 20);
    CHECK(offsetof(InfoRecord, byteSize) == 16);
    CHECK(sizeof(InfoRecord) == 48);
    CHECK(offsetof(LoadRequest, options) == 5 * sizeof(void*));
    /* Two pointer-wide fields and 8 more bytes come first: 2 * 4 + 8 = 16 or 2 * 8 + 8 = 24, as in
       the table. */
    CHECK(offsetof(SaveRequest, flags) == 2 * sizeof(void*) + 8);
    CHECK(offsetof(SaveRequest, fetchRows) == offsetof(SaveRequest, beginSave) + 2 * sizeof(void*));
    CHECK(kStatusOk == 1 && kStatusNoAxes == -144 && kFormatFits == 295);
    CHECK(load.rowSink(0, NULL, NULL, kRowFlagsBase, 0, 1, 0) == kStatusOk);
    /* Contexts and user data carry pointers as uintptr_t, so both types must be exactly as wide as
       a pointer. */
    CHECK(sizeof(uintptr_t) == sizeof(void*) && sizeof(RowSink) == sizeof(void*));
    CHECK(checkLayouts() == 0);
    printf("1 passed, 0 failed\n");
    return 0;
}
