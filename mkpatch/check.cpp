// Offline check of a patch folder: the shared verification loop, run inside
// the folder so that its own path never counts against the name limits.
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/scoped.h"
#include "orva_checksum.h"

namespace mkpatch {
namespace {

std::string Hex(int code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(code));
    return text;
}

int CountDataLines(int dirfd) {
    orva::UniqueFd fd(::openat(dirfd, ORVA_CHECKSUM_FILE_NAME, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    orva::UniqueFile fp(::fdopen(fd.release(), "r"));
    if (!fp) return 0;
    char line[ORVA_CKSUM_LINE_MAX + 1];
    int count = 0;
    while (std::fgets(line, sizeof(line), fp.get()) != nullptr) {
        if (line[0] == '#') break;
        ++count;
    }
    return count;
}

}  // namespace

bool CheckPatch(const std::string& dir, int* files, std::string* error) {
    orva::UniqueFd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    orva::UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!back || ::fchdir(target.get()) != 0) {
        *error = dir + ": cannot enter: " + std::strerror(errno);
        return false;
    }
    ORVAChecksumFailure failure{};
    const int rc = ORVABootChecksumVerifyLocal(".", &failure);
    if (::fchdir(back.get()) != 0) {
        *error = std::string("cannot return to the working directory: ") + std::strerror(errno);
        return false;
    }
    if (rc == ORVA_CKSUM_OK) {
        *files = CountDataLines(target.get());
        return true;
    }
    std::string where = dir + "/" + ORVA_CHECKSUM_FILE_NAME;
    if (failure.line > 0) where += " line " + std::to_string(failure.line);
    if (failure.name[0] != '\0') where += std::string(" (") + failure.name + ")";
    *error = where + ": " + (failure.reason != nullptr ? failure.reason : "does not verify") + " [" +
             Hex(rc) + "]";
    return false;
}

}  // namespace mkpatch
