// Pre-hook of a failover pair: before the active node is updated its partner
// learns of the update. The hook adds an "UPDT_PRE" branch to the pair's
// message handler, copies the handler to the partner and sends the partner
// that message. The pair's tools, its handler and the partner's rsync module
// belong to the pair's own software.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_platform.h"
#include "olibc_proc.h"
#include "updater_hook.h"
#include "updater_pair_tool.h"

namespace {

constexpr const char* kPairTool = "/usr/orva/orvaha/sbin/orvaha";
constexpr const char* kPairPackageInfo = "/var/packages/FailoverPair/INFO";
constexpr const char* kHandlerDir = "/tmp/ha";
constexpr const char* kHandlerScript = "/tmp/ha/handle_ais.sh";
constexpr const char* kSed = "/bin/sed";
constexpr const char* kRsync = "/usr/bin/rsync";
constexpr const char* kCrmNode = "/bin/crm_node";
constexpr const char* kMessage = "UPDT_PRE";

// Inserted before the handler's "STRUCT" branch: a branch for "UPDT_PRE"
// that, in the background, waits until this node is standby with an update
// patch in place, then keeps clearing the remote-busy mark until the node is
// Online again. Each backslash-n is a line break of the inserted text and
// each doubled backslash a single one.
constexpr char kSedExpression[] =
    R"sed(/"STRUCT  ")/ i "UPDT_PRE")\n)sed"
    R"sed(log "[UPDT_PRE]"\n)sed"
    R"sed({\n)sed"
    R"sed(while [ 1 ]; do\n)sed"
    R"sed(if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/orvaha --local-name)\\>")" ]; then\n)sed"
    R"sed(break\n)sed"
    R"sed(fi\n)sed"
    R"sed(sleep 1\n)sed"
    R"sed(done\n)sed"
    R"sed(count=0\n)sed"
    R"sed(while [ 1 ]; do\n)sed"
    R"sed(if [ -f /tmp/ha/ha_remote_busy ]; then\n)sed"
    R"sed(/bin/rm /tmp/ha/ha_remote_busy\n)sed"
    R"sed(fi\n)sed"
    R"sed(if [ $count -ge 10 ]; then\n)sed"
    R"sed(if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/orvaha --local-name)\\>")" ]; then\n)sed"
    R"sed(break\n)sed"
    R"sed(fi\n)sed"
    R"sed(count=0\n)sed"
    R"sed(else\n)sed"
    R"sed(count=$(( count + 1 ))\n)sed"
    R"sed(sleep 1\n)sed"
    R"sed(fi\n)sed"
    R"sed(done\n)sed"
    R"sed(}&\n)sed"
    R"sed(;;)sed";

// A stream of the pair tool run with one argument, closed with its child.
class PairToolOutput {
public:
    explicit PairToolOutput(const char* argument)
        : stream_(OLIBCPopen(kPairTool, "r", argument, static_cast<const char*>(nullptr))) {}
    ~PairToolOutput() {
        if (stream_ != nullptr) OLIBCPclose(stream_);
    }
    PairToolOutput(const PairToolOutput&) = delete;
    PairToolOutput& operator=(const PairToolOutput&) = delete;

    // The first white-space-delimited word of the output, cut to N - 1
    // characters. false when the tool did not start or printed no word.
    template <size_t N>
    bool ReadWord(char (&buf)[N]) {
        static_assert(N >= 2 && N <= 4096);
        return stream_ != nullptr && UPDTPairToolReadWord(stream_, buf, N);
    }
    // The first line of the output without its line feed. false when the
    // tool did not start or printed nothing.
    bool ReadLine(char* buf, int32_t size) {
        return stream_ != nullptr && UPDTPairToolReadLine(stream_, buf, size);
    }

private:
    FILE* stream_;
};

// Formats into buf, cut to fit; false when the text was cut.
template <size_t N>
bool Format(char (&buf)[N], const char* format, const char* value) {
    int n = std::snprintf(buf, N, format, value);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// The handler lies in the shared "/tmp": it is edited and sent to the
// partner only while its directory and itself are root's own. Anything else
// found there is taken for no handler (logged), which the copy then reports.
bool HandlerRefused() {
    struct stat st{};
    if (::lstat(kHandlerDir, &st) != 0) return false;
    if (!orva::TrustedEntry(kHandlerDir, S_IFDIR)) return true;
    if (::lstat(kHandlerScript, &st) != 0) return false;
    return !orva::TrustedEntry(kHandlerScript, S_IFREG);
}

}  // namespace

bool UPDTPairToolReadWord(FILE* stream, char* buf, size_t size) {
    if (size < 2 || size > 4096) return false;
    char format[16];
    std::snprintf(format, sizeof(format), "%%%zus", size - 1);
    return std::fscanf(stream, format, buf) == 1;
}

bool UPDTPairToolReadLine(FILE* stream, char* buf, int32_t size) {
    if (OLIBCProcFgets(buf, size, stream) == nullptr) return false;
    buf[std::strcspn(buf, "\n")] = '\0';
    return true;
}

int UPDTPreHookFailoverPair() {
    if (OLIBCIsHARunning() != 1) return 0;
    if (OLIBCIsHARoleActive() != 1) return 0;
    if (!OLIBCFileExist(kPairPackageInfo)) return 0;

    {
        char status[64] = {};
        PairToolOutput tool("--status");
        if (!tool.ReadWord(status)) {
            OLIBC_LOG_ERR("Failed to get HA status");
            return -1;
        }
        if (std::strcmp(status, "healthy") != 0) {
            OLIBC_LOG_ERR("HA is not healthy(%s), skip run pre hook", status);
            return 0;
        }
    }

    char remoteName[1024] = {};
    {
        PairToolOutput tool("--remote-name");
        if (!tool.ReadWord(remoteName) || remoteName[0] == '\0') {
            OLIBC_LOG_ERR("Failed to get remote host name");
            return -1;
        }
    }

    // This stream stays open until the hook returns.
    char remoteAddress[1024] = {};
    PairToolOutput addressTool("--remote-drbdip");
    if (!addressTool.ReadLine(remoteAddress, sizeof(remoteAddress)) || remoteAddress[0] == '\0') {
        OLIBC_LOG_ERR("Failed to get remote drbd ip");
        return -1;
    }

    // Whatever sed's exit status, the handler is copied on.
    const bool refused = HandlerRefused();
    if (!refused && OLIBCExec(kSed, "-i", kSedExpression, kHandlerScript, nullptr) == -1) {
        OLIBC_LOG_ERR("Failed to sed file: %s", kHandlerScript);
        return -1;
    }

    // A target cut to fit has lost its "::"; rsync refuses it then, as it
    // takes a password file only for a daemon.
    char target[1024] = {};
    Format(target, "root@%s::orvaha_root", remoteAddress);
    if (refused ||
        OLIBCExecl(kRsync, OLIBC_PROC_EXEC_DEFAULT, "--port=874", "-ltsRcp",
                   "--password-file=/usr/orva/orvaha/etc/confsync/rsync.pw", kHandlerScript, target,
                   static_cast<const char*>(nullptr)) != 0) {
        OLIBC_LOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }

    // A cut node name would address another node.
    char nodeArgument[1024] = {};
    char messageArgument[1024] = {};
    if (!Format(nodeArgument, "--node=%s", remoteName) ||
        !Format(messageArgument, "--mesg=%s", kMessage) ||
        OLIBCExec(kCrmNode, nodeArgument, messageArgument, nullptr, nullptr) == -1) {
        OLIBC_LOG_ERR("Failed to send ais to remote");
        return -1;
    }
    return 0;
}
