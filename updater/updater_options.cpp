// The command line: options are read with getopt into the update context and
// the run options; -h, -f and -b stop the scan and run at once.
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "olibc_error.h"
#include "updater.h"

namespace {

// Letters followed by a colon take an argument; -f and -b take one too, though the scan returns
// before it is read.
constexpr const char* kOptionString = "hgxspv:ir:d:a:f:b:k:l:";

// Copies src cut to size - 1 characters and always terminated; a null src leaves an empty string.
void CopyCut(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

// Options are applied in argv order, so for volumePath the last of -g, -v, -r and -d wins. The
// scan stops at the first -h, -f, -b or bad option, leaving later ones unread; kNone means all
// were read.
UPDTImmediate UPDTScanOptions(int argc, char** argv, UpdateContext* ctx, RunOptions* options) {
    int opt;
    while ((opt = ::getopt(argc, argv, kOptionString)) != -1) {
        switch (opt) {
        case 'h':
            return UPDTImmediate::kUsage;
        case 'g':
            ctx->groupUpdate = 1;
            // Only on eMMC boot; a later -v, -r or -d still overwrites this.
            if (ctx->emmcBoot) CopyCut(ctx->volumePath, sizeof(ctx->volumePath), "/tmp");
            break;
        case 'x':
            options->alwaysDecompress = true;
            break;
        case 's':
            options->finishS = true;
            break;
        case 'p':
            options->precheck = true;
            CopyCut(ctx->programPath, sizeof(ctx->programPath), argv[0]);
            break;
        case 'v':
            CopyCut(ctx->volumePath, sizeof(ctx->volumePath), optarg);
            break;
        case 'i':
            options->forceMigrationBackup = true;
            break;
        case 'r':
            CopyCut(ctx->volumePath, sizeof(ctx->volumePath), optarg);
            options->smallUpdate = true;
            break;
        case 'd':
            CopyCut(ctx->volumePath, sizeof(ctx->volumePath), optarg);
            options->diskVersionCheck = true;
            break;
        case 'a':
            CopyCut(options->recoveryRoot, sizeof(options->recoveryRoot), optarg);
            options->recoveryCheck = true;
            break;
        case 'f':
            return UPDTImmediate::kFactory;
        case 'b':
            return UPDTImmediate::kBios;
        case 'k':
            // Only the exact words match; repeating -k can set both flags.
            if (std::strcmp(optarg, "pre") == 0) {
                options->hookPre = true;
            } else if (std::strcmp(optarg, "post") == 0) {
                options->hookPost = true;
            } else {
                OLIBC_LOG_ERR("updater: invalid option for -k [pre/post]");
                return UPDTImmediate::kError;
            }
            break;
        case 'l':
            // An empty argument keeps the language already in the context.
            if (optarg[0] != '\0') CopyCut(ctx->language, sizeof(ctx->language), optarg);
            break;
        // getopt returns '?' for an unknown option or a missing argument, so that is what gets
        // logged.
        default:
            OLIBC_LOG_ERR("updater: invalid option [%c]", opt);
            return UPDTImmediate::kError;
        }
    }
    return UPDTImmediate::kNone;
}
