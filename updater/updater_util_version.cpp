// Version records: what the installed system is and what a patch is, read
// from their key/value files into fixed-size records.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "olibc_error.h"
#include "olibc_file.h"
#include "updater_util.h"

namespace {

// Each system file path is appended to the caller's root by JoinPath. These paths start with a
// slash, so root "/mnt" gives "/mnt//etc.defaults/orvainfo.conf", and an empty root gives a path
// starting with two slashes.
constexpr const char* kSettingsFile = "/etc.defaults/orvainfo.conf";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kPatchVersionName = "VERSION";
// Stored as the OS name when the settings file yields no os_name value, meaning a read result
// below 1.
constexpr const char* kDefaultOsName = "GXM";

// Path buffers: the system files under a root, the patch's VERSION file.
constexpr size_t kSystemPathSize = 128;
// Larger than kSystemPathSize because the whole patch directory comes from the caller.
constexpr size_t kPatchPathSize = 512;

// Value buffers, terminating NUL included. A longer value makes the read fail.
constexpr int32_t kVersionPartSize = 5;
// Each size is passed as the buffer size to OLIBCFileGetKeyValue. For example, kVersionPartSize of
// 5 leaves room for four characters, so "1234" fits as a major version.
constexpr int32_t kBuildNumberSize = 9;
constexpr int32_t kOsNameSize = 9;
constexpr int32_t kBuildPhaseSize = 17;
constexpr int32_t kProductVersionSize = 33;
constexpr int32_t kUniqueSize = 129;
constexpr int32_t kExtractSizeSize = 128;

// Values written to *errorCode: 6 for any system VERSION read or final check; 7 for the patch
// file's stat test, version and size reads or final check; 8 for the system unique key; 9 for the
// patch unique key.
constexpr int32_t kErrSystemVersion = 6;
constexpr int32_t kErrPatchVersion = 7;
constexpr int32_t kErrSystemUnique = 8;
constexpr int32_t kErrPatchUnique = 9;

// A version below 1.00 or a build number of 0 is no real system or patch.
constexpr int32_t kLowestVersionNumber = 100;

// "%s/%s" of dir and name into buf. False when it does not fit: a cut path
// could name another file, so it is never used.
bool JoinPath(char* buf, size_t size, const char* dir, const char* name) {
    // snprintf returns the length the full text would need, so an n equal to size or larger means
    // the text was cut. A negative n is an output error.
    const int n = std::snprintf(buf, size, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Reads key from path into buf (size bytes). A path that did not fit its
// buffer reads as a failure.
int ReadValue(bool pathFits, const char* path, const char* key, char* buf, int32_t size) {
    // Callers compute the fit once and pass it to every read, so a path that did not fit makes
    // each read return -1 without opening anything.
    if (!pathFits) return -1;
    return OLIBCFileGetKeyValue(path, key, buf, size, 0);
}

// Decimal text as a 64-bit signed number: leading white space and a sign
// are accepted, conversion stops at the first non-digit, no digits give 0.
int64_t ToNumber64(const char* text) { return std::strtoll(text, nullptr, 10); }

// The same, keeping the low 32 bits.
int32_t ToNumber32(const char* text) {
    // Going through unsigned types keeps the low 32 bits without signed overflow: "4294967297"
    // becomes 1 and "4294967295" becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToNumber64(text))));
}

// major * 100 + the minor's remainder of 100 (sign of the minor), so minor
// 102 counts as 2.
int32_t VersionNumber(int32_t major, int32_t minor) {
    // Worked: major 7 with minor 2 gives 702, minor 102 also gives 702, and minor -5 gives 695.
    // The product is taken in 64 bits, so a large major does not overflow before the low 32 bits
    // are kept.
    const int64_t number = static_cast<int64_t>(major) * 100 + minor % 100;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
}

// snprintf copies at most size-1 characters and NUL-terminates for any nonzero size, so a longer
// value is cut to fit the record field.
void CopyText(char* dest, size_t size, const char* text) { std::snprintf(dest, size, "%s", text); }

}  // namespace

int UPDTGetSystemVersion(const char* root, SystemVersionInfo* info, int32_t* errorCode) {
    // On this path errorCode is left untouched, so a caller can rely on it only when all three
    // pointers were given.
    if (root == nullptr || info == nullptr || errorCode == nullptr) {
        OLIBC_LOG_ERR("bad parameters");
        return -1;
    }

    char settingsPath[kSystemPathSize] = {};
    char versionPath[kSystemPathSize] = {};
    // Both paths are built before any read. A path that did not fit still appears in the log
    // messages in its cut form.
    const bool settingsFits = JoinPath(settingsPath, sizeof(settingsPath), root, kSettingsFile);
    const bool versionFits = JoinPath(versionPath, sizeof(versionPath), root, kVersionFile);

    char unique[kUniqueSize] = {};
    // The unique key is read first, so a missing settings file reports code 8 even when the
    // VERSION file is also bad.
    if (ReadValue(settingsFits, settingsPath, "unique", unique, sizeof(unique)) < 1) {
        OLIBC_LOG_ERR("fail to read company in %s", settingsPath);
        *errorCode = kErrSystemUnique;
        return -1;
    }
    char osName[kOsNameSize] = {};
    if (ReadValue(settingsFits, settingsPath, "os_name", osName, sizeof(osName)) < 1) {
        CopyText(osName, sizeof(osName), kDefaultOsName);
    }

    char major[kVersionPartSize] = {};
    char minor[kVersionPartSize] = {};
    char buildPhase[kBuildPhaseSize] = {};
    char productVersion[kProductVersionSize] = {};
    char buildNumber[kBuildNumberSize] = {};

    // Required keys treat any result below 1 as missing. The first failing key ends the call
    // before info is written.
    if (ReadValue(versionFits, versionPath, "majorversion", major, sizeof(major)) < 1) {
        OLIBC_LOG_ERR("fail to read major version in %s", versionPath);
        *errorCode = kErrSystemVersion;
        return -1;
    }
    if (ReadValue(versionFits, versionPath, "minorversion", minor, sizeof(minor)) < 1) {
        OLIBC_LOG_ERR("fail to read minor version in %s", versionPath);
        *errorCode = kErrSystemVersion;
        return -1;
    }
    if (ReadValue(versionFits, versionPath, "buildphase", buildPhase, sizeof(buildPhase)) < 1) {
        OLIBC_LOG_ERR("fail to read buildphase in %s", versionPath);
        *errorCode = kErrSystemVersion;
        return -1;
    }
    // The product version is optional: only a failed read is worth a record.
    if (ReadValue(versionFits, versionPath, "productversion", productVersion,
                  sizeof(productVersion)) < 0) {
        // Reached only for a negative result. A result of 0 is accepted without logging, and the
        // buffer is kept as the read left it.
        OLIBC_LOG_ERR("fail to read porduct version in %s", versionPath);
        productVersion[0] = '\0';
    }
    if (ReadValue(versionFits, versionPath, "buildnumber", buildNumber, sizeof(buildNumber)) < 1) {
        OLIBC_LOG_ERR("fail to read buildnumber in %s", versionPath);
        *errorCode = kErrSystemVersion;
        return -1;
    }

    // Conversions run only after every read has succeeded. buildPhase is also parsed as a number,
    // so non-numeric phase text becomes 0 without an error.
    info->majorVersion = ToNumber32(major);
    info->minorVersion = ToNumber32(minor);
    info->buildNumber = ToNumber32(buildNumber);
    info->buildPhase = ToNumber32(buildPhase);
    info->versionNumber = VersionNumber(info->majorVersion, info->minorVersion);
    CopyText(info->uniqueId, sizeof(info->uniqueId), unique);
    CopyText(info->osName, sizeof(info->osName), osName);
    CopyText(info->productVersion, sizeof(info->productVersion), productVersion);

    // info is already filled when this check fails, so a caller that gets -1 still sees the parsed
    // values. Worked: major "1" and minor "0" give 100 and pass, while "0" and "99" give 99 and
    // fail.
    if (info->buildNumber == 0 || info->versionNumber < kLowestVersionNumber) {
        OLIBC_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root,
                      buildNumber, major, minor);
        *errorCode = kErrSystemVersion;
        return -1;
    }
    return 0;
}

// patchDir is the directory that holds the patch's VERSION file; the file name is joined onto it
// here.
int UPDTGetPatchVersion(const char* patchDir, PatchVersionInfo* info, int32_t* errorCode) {
    if (patchDir == nullptr || info == nullptr || errorCode == nullptr) {
        OLIBC_LOG_ERR("bad parameters");
        return -1;
    }

    char path[kPatchPathSize] = {};
    const bool pathFits = JoinPath(path, sizeof(path), patchDir, kPatchVersionName);
    // A regular, non-empty file that its owner may read.
    struct stat st = {};
    // The mask keeps the file-type bits and the owner-read bit, and the test requires a regular
    // file with owner-read set. A failed stat, a directory or an empty file all give code 7. Past
    // this test pathFits is true, so the reads below go to the file.
    if (!pathFits || ::stat(path, &st) != 0 || st.st_size == 0 ||
        (st.st_mode & 0xF100) != 0x8100) {
        OLIBC_LOG_ERR("the file [%s]", path);
        *errorCode = kErrPatchVersion;
        return -1;
    }

    char unique[kUniqueSize] = {};
    // Unlike the system case, a missing unique key here returns without a log message.
    if (ReadValue(pathFits, path, "unique", unique, sizeof(unique)) < 1) {
        *errorCode = kErrPatchUnique;
        return -1;
    }

    char major[kVersionPartSize] = {};
    char minor[kVersionPartSize] = {};
    char buildPhase[kBuildPhaseSize] = {};
    char productVersion[kProductVersionSize] = {};
    char buildNumber[kBuildNumberSize] = {};
    char extractSize[kExtractSizeSize] = {};
    char packageExtractSize[kExtractSizeSize] = {};
    char indexdbExtractSize[kExtractSizeSize] = {};
    char hdpackImgExtractSize[kExtractSizeSize] = {};

    if (ReadValue(pathFits, path, "majorversion", major, sizeof(major)) < 1) {
        OLIBC_LOG_ERR("Fail to read new major version");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "minorversion", minor, sizeof(minor)) < 1) {
        OLIBC_LOG_ERR("Fail to read new minor version");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "buildphase", buildPhase, sizeof(buildPhase)) < 1) {
        OLIBC_LOG_ERR("Fail to read new build phase");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "productversion", productVersion, sizeof(productVersion)) < 0) {
        OLIBC_LOG_ERR("Fail to read new product version");
        productVersion[0] = '\0';
    }
    if (ReadValue(pathFits, path, "buildnumber", buildNumber, sizeof(buildNumber)) < 1) {
        OLIBC_LOG_ERR("Fail to read new build number");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    // All four size keys are required and are parsed as 64-bit counts, so values above 2^31 keep
    // their full size.
    if (ReadValue(pathFits, path, "extractsize", extractSize, sizeof(extractSize)) < 1) {
        OLIBC_LOG_ERR("Fail to get patch size");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "packageextractsize", packageExtractSize,
                  sizeof(packageExtractSize)) < 1) {
        OLIBC_LOG_ERR("Fail to get package size");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "indexdbextractsize", indexdbExtractSize,
                  sizeof(indexdbExtractSize)) < 1) {
        OLIBC_LOG_ERR("Fail to get indexdb size");
        *errorCode = kErrPatchVersion;
        return -1;
    }
    if (ReadValue(pathFits, path, "orvahdpackimgextractsize", hdpackImgExtractSize,
                  sizeof(hdpackImgExtractSize)) < 1) {
        OLIBC_LOG_ERR("Fail to get orvahdpack size");
        *errorCode = kErrPatchVersion;
        return -1;
    }

    CopyText(info->uniqueId, sizeof(info->uniqueId), unique);
    CopyText(info->productVersion, sizeof(info->productVersion), productVersion);
    info->majorVersion = ToNumber32(major);
    info->minorVersion = ToNumber32(minor);
    info->buildPhase = ToNumber32(buildPhase);
    info->buildNumber = ToNumber32(buildNumber);
    info->versionNumber = VersionNumber(info->majorVersion, info->minorVersion);
    // strtoll clamps out-of-range text to the 64-bit limits and keeps a leading minus, so "-1" is
    // stored as -1.
    info->extractSize = ToNumber64(extractSize);
    info->packageExtractSize = ToNumber64(packageExtractSize);
    info->indexdbExtractSize = ToNumber64(indexdbExtractSize);
    info->hdpackImgExtractSize = ToNumber64(hdpackImgExtractSize);

    // The same test as for the system record, run after info is filled, with the patch file's path
    // in the log.
    if (info->buildNumber == 0 || info->versionNumber < kLowestVersionNumber) {
        OLIBC_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path,
                      buildNumber, major, minor);
        *errorCode = kErrPatchVersion;
        return -1;
    }
    return 0;
}
