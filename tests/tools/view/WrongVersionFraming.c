/* A framing whose table is of a later version than the view reads, for the
 * loader's test. */
#include <fpdconn/FpdViewFraming.h>

#include <stddef.h>

static const FpdViewFraming kTable = {FPD_VIEW_FRAMING_VERSION + 1, sizeof(FpdViewFraming), "future",
                                      NULL, NULL, NULL, NULL, NULL};

__attribute__((visibility("default"))) const FpdViewFraming* FpdViewFramingTable(uint32_t hostVersion) {
    (void)hostVersion;
    return &kTable;
}
