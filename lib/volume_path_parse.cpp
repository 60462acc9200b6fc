// The grammar of volume mount paths: which kind of volume a path lies on,
// its number, and the root directory of that volume.
#include <cstdio>
#include <cstring>
#include <string>

#include "olibc_error.h"
#include "olibc_volume.h"

namespace {

// One entry of the prefix table: the text that a path must start with, and the volume kind that it
// maps to.
struct Prefix {
    const char* text;
    uint32_t kind;
};

// Longer prefixes first: "/volume" is a prefix of all the others.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", OLIBC_VOLUME_PATH_EUNIT},
    {"/volumeUSB", OLIBC_VOLUME_PATH_USB},
    {"/volumeSATA", OLIBC_VOLUME_PATH_ESATA},
    {"/volumeGluster", OLIBC_VOLUME_PATH_GLUSTER},
    {"/volume", OLIBC_VOLUME_PATH_INTERNAL},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the leading digits; no digits give 0. Kept to 32 bits
// the way an unchecked conversion would wrap.
int32_t LeadingNumber(const char* text) {
    uint32_t value = 0;
    for (const char* p = text; IsDigit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(value);
}

// An empty component also passes, so "/volume" and "/volume/x" parse as internal volume 0.
bool OnlyDigitsToSlash(const char* text) {
    for (const char* p = text; *p != '\0' && *p != '/'; ++p) {
        if (!IsDigit(*p)) return false;
    }
    return true;
}

bool StartsWith(const char* text, const char* prefix) {
    // Compares only the prefix's length, so "/volume12/a" starts with "/volume".
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int OLIBCVolumePathParse(const char* path, OLIBCVolumePath* out) {
    if (path == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const Prefix* match = nullptr;
    for (const Prefix& prefix : kPrefixes) {
        // The first match wins, so the table order makes "/volumeUSB3" a USB path rather than an
        // internal one.
        if (StartsWith(path, prefix.text)) {
            match = &prefix;
            break;
        }
    }
    if (match == nullptr) {
        OLIBC_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
        return 0;
    }
    const char* rest = path + std::strlen(match->text);
    // Only internal and eunit paths need digits up to the next slash: "/volume1x" and
    // "/volumeFoo/x" give 0, while "/volumeUSB1x" still parses as USB 1.
    if ((match->kind == OLIBC_VOLUME_PATH_INTERNAL || match->kind == OLIBC_VOLUME_PATH_EUNIT) &&
        !OnlyDigitsToSlash(rest)) {
        OLIBC_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
        return 0;
    }
    // The number is read from the leading digits after the prefix: "/volumeUSB12/usbshare" gives
    // 12.
    out->number = LeadingNumber(rest);
    out->kind = match->kind;
    return 1;
}

int OLIBCVolumeRootPathParse(const char* path, OLIBCVolumeRootPath* out) {
    if (path == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char* root = out->rootPath;
    const size_t size = sizeof(out->rootPath);
    int n = 0, a = 0, b = 0;
    // One path component; the widths keep it inside the buffer.
    char name[128] = {};

    // sscanf counts only conversions, so literal text after the last %d need not match: "/volume1"
    // and "/volume1.snap_2/x" both pass the plain pattern. The snapshot form is tried first so
    // that it keeps its suffix.
    if (std::sscanf(path, "/volume%d.snap_%d/%*s", &n, &a) == 2) {
        std::snprintf(root, size, "/volume%d.snap_%d", n, a);
        out->kind = OLIBC_VOLUME_PATH_INTERNAL;
        return 0;
    }
    if (std::sscanf(path, "/volume%d/%*s", &n) == 1) {
        std::snprintf(root, size, "/volume%d", n);
        out->kind = OLIBC_VOLUME_PATH_INTERNAL;
        return 0;
    }
    if (std::sscanf(path, "/volumeGluster%d/%*s", &n) == 1) {
        std::snprintf(root, size, "/volumeGluster%d", n);
        out->kind = OLIBC_VOLUME_PATH_GLUSTER;
        return 0;
    }
    if (std::sscanf(path, "/volumeX%d/%*s", &n) == 1) {
        std::snprintf(root, size, "/volumeX%d", n);
        out->kind = OLIBC_VOLUME_PATH_EUNIT;
        return 0;
    }
    // "/volumeUSB1/usbshare2-3/x" gives root "/volumeUSB1/usbshare2-3". "/volumeUSB1/usbshare2"
    // converts only two numbers here and falls through to the single-name form.
    if (std::sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
        std::snprintf(root, size, "/volumeUSB%d/usbshare%d-%d", n, a, b);
        out->kind = OLIBC_VOLUME_PATH_USB;
        return 0;
    }
    // %127[^/] takes the component up to the next slash, so "/volumeUSB1/usbshare2/x" gives root
    // "/volumeUSB1/usbshare2".
    if (std::sscanf(path, "/volumeUSB%d/%127[^/]", &n, name) == 2 &&
        StartsWith(name, "usbshare")) {
        // The name may fill the root path's buffer; the root is then cut.
        const std::string full = "/volumeUSB" + std::to_string(n) + "/" + name;
        std::snprintf(root, size, "%s", full.c_str());
        out->kind = OLIBC_VOLUME_PATH_USB;
        return 0;
    }
    if (std::sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
        std::snprintf(root, size, "/volumeSATA%d/satashare%d-%d", n, a, b);
        out->kind = OLIBC_VOLUME_PATH_ESATA;
        return 0;
    }
    if (std::sscanf(path, "/volumeSATA%d/%127[^/]", &n, name) == 2 &&
        std::strcmp(name, "satashare") == 0) {
        std::snprintf(root, size, "/volumeSATA%d/satashare", n);
        out->kind = OLIBC_VOLUME_PATH_ESATA;
        return 0;
    }
    // These are eSATA paths without a volume number. "/volumeSATA/satashare1-2/x" gives that root,
    // while "/volumeSATA/satashare1" converts one number and falls back to the bare root below.
    if (std::sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
        std::snprintf(root, size, "/volumeSATA/satashare%d-%d", a, b);
        out->kind = OLIBC_VOLUME_PATH_ESATA;
        return 0;
    }
    if (StartsWith(path, "/volumeSATA/satashare")) {
        std::snprintf(root, size, "/volumeSATA/satashare");
        out->kind = OLIBC_VOLUME_PATH_ESATA;
        return 0;
    }
    // Unnumbered internal paths and any other path get -1, and out is left untouched.
    return -1;
}
