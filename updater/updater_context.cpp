// The process-wide update context.
#include <cstdio>
#include <cstring>

#include "updater.h"

// UPDTUmount reads its networkInstall field to choose a forced or a recursive unmount.
UpdateContext g_updateContext;

void UPDTContextInit(UpdateContext* ctx) {
    // Zeroing first leaves every flag off and every other string empty.
    std::memset(ctx, 0, sizeof(*ctx));
    std::snprintf(ctx->volumePath, sizeof(ctx->volumePath), "%s", "/volume1");
    std::snprintf(ctx->language, sizeof(ctx->language), "%s", "enu");
}
