// Closing of a completed update: the finishing routine, the PostgreSQL dump
// for old systems, the final progress record and the success line, removal
// of the boot image backup; and the reset of the service reasons that a
// failed update runs on systems of build 7135.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_proc.h"
#include "olibc_service.h"
#include "orva_boot.h"
#include "updater.h"

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kDumpScript = "/tmp/.@DDPGDUMP.sh";
constexpr const char* kBackupDir = "orvab@ckup";
constexpr const char* kUpgradeReason = "gxm-upgrade";
constexpr long kLastBuildToDump = 5873;
constexpr const char* kSuccess =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Starts the database service with whichever service script the system has,
// dumps all databases into its data directory and stops it again.
constexpr const char kDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/orva/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof(kDumpScriptText) - 1 == 431, "the dump script is 431 bytes");

void RemoveDumpScript() { orva::RemoveEntry(kDumpScript); }

// Writes the dump script afresh. The name lies in the shared "/tmp": a file
// or link left there by someone else is removed first, never written
// through, so what runs is exactly this text.
bool WriteDumpScript() {
    orva::UniqueFd fd(orva::CreateSharedFile(kDumpScript, O_WRONLY, 0644));
    if (!fd) {
        OLIBC_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    orva::UniqueFile script(::fdopen(fd.get(), "w"));
    if (!script) {
        OLIBC_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    fd.release();
    // Only the whole text may run: cut short (a full "/tmp") it could start
    // the database and never stop it.
    const bool written = std::fputs(kDumpScriptText, script.get()) >= 0;
    if (script.close() != 0 || !written) {
        OLIBC_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    return true;
}

// Steps 3 to 6: the dump of the databases of systems older than build 5874.
// Its failures are only logged.
void DumpDatabases() {
    char build[256] = {};
    if (OLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) < 0) {
        OLIBC_LOG_ERR("Failed to get build number");
    } else if (std::strtol(build, nullptr, 10) > kLastBuildToDump) {
        RemoveDumpScript();
        return;
    } else if (WriteDumpScript()) {
        if (OLIBCFileExist(kDumpScript) > 0 &&
            OLIBCExec("/bin/sh", kDumpScript, nullptr, nullptr, nullptr) == 0) {
            RemoveDumpScript();
            return;
        }
        OLIBC_LOG_ERR("failed to dump database" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
    }
    RemoveDumpScript();
    OLIBC_LOG_ERR("Failed to dump pgsql database.");
}

// A string list freed with the scope.
struct ScopedList {
    OLIBCSzList* list = nullptr;
    ~ScopedList() { OLIBCSzListFree(list); }
};

}  // namespace

// What the update leaves for the next boot (the staged payload, its
// checksum record, the moved payload parts) is on the data volume: it
// reaches the disk before the update reports success. The boot partitions
// were synced and the root partition unmounted before; other file systems,
// which the update did not write, are not waited for. Without the volume
// everything is synced.
int UPDTFinalize() {
    orva::UniqueFd volume(
        ::open(g_updateContext.volumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!volume || ::syncfs(volume.get()) != 0) ::sync();
    return 0;
}

int UPDTPostActions(UpdateContext* ctx, const RunOptions* options, UpdateRunState* state) {
    OLIBC_LOG_ERR("==== Finish updater post-action ====");
    UPDTFinalize();
    DumpDatabases();

    state->stage = options->finishS ? 'S' : 'R';
    UPDTSetProgress(state->stage, 0);
    OLIBC_LOG_ERR("%s", kSuccess);
    UPDTLogUpdate(kSuccess);

    char backup[4096];
    std::snprintf(backup, sizeof(backup), "%s/%s", ctx->volumePath, kBackupDir);
    if (int result = ORVABootRemoveBackup(); result != 0)
        OLIBC_LOG_ERR("fail to remove %s [%d]", backup, result);

    if (UPDTReturnToSavedDir(state) != 0) return UPDTFailUpdate(state, 2);
    UPDTSetProgress(state->stage, 0);
    return 0;
}

void UPDTResetServiceReasons(const char* buildNumber) {
    OLIBC_LOG_ERR("Start reset reason for v.%s ", buildNumber);

    ScopedList services{OLIBCSzListAlloc(1024)};
    ScopedList reasons{services.list != nullptr ? OLIBCSzListAlloc(1024) : nullptr};
    if (services.list == nullptr || reasons.list == nullptr) {
        OLIBC_LOG_ERR("Failed to alloc list " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return;
    }
    if (OLIBCServiceEnum(&services.list) != 0) {
        OLIBC_LOG_ERR("Failed to enum service " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return;
    }
    for (int32_t i = 0; i < services.list->nItem; ++i) {
        const char* name = OLIBCSzListGet(services.list, i);
        if (name == nullptr || name[0] == '\0' || !OLIBCServiceIsPackage(name)) continue;

        OLIBCSzListRemoveAll(reasons.list);
        if (OLIBCServiceCfgConfigInfoGet(name, OLIBC_SERVICE_CFG_INFO_CUSTOM, &reasons.list) != 0) {
            OLIBC_LOG_ERR("Failed to get info of %s " OLIBC_ERR_FMT, name, OLIBC_ERR_ARGS);
            continue;
        }
        const int index = OLIBCSzListFind(reasons.list, kUpgradeReason);
        if (index < 0) continue;
        if (OLIBCSzListRemove(reasons.list, index) == nullptr ||
            OLIBCServiceCfgConfigInfoSet(name, OLIBC_SERVICE_CFG_INFO_CUSTOM, reasons.list) != 0) {
            OLIBC_LOG_ERR("Failed to reset %s " OLIBC_ERR_FMT, name, OLIBC_ERR_ARGS);
        }
    }
}
