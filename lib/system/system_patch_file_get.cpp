// The system files of a patch directory, as kept for system migration.
#include <dirent.h>

#include <cstring>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "orva_boot.h"

namespace {

// Files of a patch that are installed or staged by their own steps.
constexpr const char* kExcluded[] = {
    "hda1.tgz", "indexdb.txz", "orvahdpack_img.txz", "checksum.orva", "Orvanet.sig", "RedBoot.msys",
};

bool IsExcluded(const char* name) {
    for (const char* excluded : kExcluded) {
        if (std::strcmp(name, excluded) == 0) return true;
    }
    return false;
}

}  // namespace

int ORVASystemPatchFileGet(const char* dir, char (*slots)[ORVA_PATCH_FILE_SLOT_SIZE],
                           uint32_t size, uint32_t* count) {
    if (dir == nullptr || slots == nullptr || count == nullptr || size == 0) {
        OLIBC_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    orva::UniqueDir dp(::opendir(dir));
    if (!dp) {
        OLIBC_LOG_ERR("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    while (struct dirent* ent = ::readdir(dp.get())) {
        if (ent->d_type != DT_REG) continue;
        if (IsExcluded(ent->d_name)) continue;
        // A name that does not fit a slot is left out: cut, it would name
        // some other file, and the files that fit are still worth keeping.
        if (std::strlen(ent->d_name) >= ORVA_PATCH_FILE_SLOT_SIZE) {
            OLIBC_LOG_ERR("file name too long, skipped: %s", ent->d_name);
            continue;
        }
        // The whole next slot must lie inside the buffer, also when its
        // size is not a multiple of the slot size.
        if (static_cast<uint64_t>(*count + 1) * ORVA_PATCH_FILE_SLOT_SIZE > size) {
            OLIBC_LOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        std::memcpy(slots[*count], ent->d_name, std::strlen(ent->d_name) + 1);
        ++*count;
    }
    return 0;
}
