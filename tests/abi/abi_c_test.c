/* Compiles the host headers as plain C and checks the record layout a C
 * host sees against the one the module is built with. */
#include <stddef.h>
#include <stdio.h>

#include "host/filter.h"
#include "host/kernel.h"

static int32_t sink(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row,
                    uint32_t flags, int32_t index, int32_t count, uintptr_t user) {
    (void)context; (void)bitmap; (void)row; (void)flags; (void)index; (void)count; (void)user;
    return kStatusOk;
}

#define CHECK(cond) do { if (!(cond)) { printf("failed: %s\n", #cond); return 1; } } while (0)

int main(void) {
    LoadRequest load = {0};
    load.rowSink = sink;
    CHECK(sizeof(BitmapDescriptor) == 20);
    CHECK(offsetof(InfoRecord, byteSize) == 16);
    CHECK(sizeof(InfoRecord) == 48);
    CHECK(offsetof(LoadRequest, options) == 5 * sizeof(void*));
    CHECK(offsetof(SaveRequest, flags) == 2 * sizeof(void*) + 8);
    CHECK(offsetof(SaveRequest, fetchRows) == offsetof(SaveRequest, beginSave) + 2 * sizeof(void*));
    CHECK(kStatusOk == 1 && kStatusNoAxes == -144 && kFormatFits == 295);
    CHECK(load.rowSink(0, NULL, NULL, kRowFlagsBase, 0, 1, 0) == kStatusOk);
    printf("1 passed, 0 failed\n");
    return 0;
}
