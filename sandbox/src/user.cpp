// Acting as an unprivileged local user of the appliance (a package's service
// account, the web server's user): what such a user can do to files root
// shares with everyone, for instance in "/tmp".
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/appliance.h"

namespace sandbox {

namespace {

// Neither effective nor permitted capabilities are left.
bool NoCapabilities() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return data[0].effective == 0 && data[1].effective == 0 && data[0].permitted == 0 &&
           data[1].permitted == 0;
}

}  // namespace

int Appliance::CallAsUser(const std::function<int()>& fn, uid_t uid, gid_t gid) {
    return Call([&]() -> int {
        if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            !NoCapabilities())
            return 125;
        return fn();
    });
}

}  // namespace sandbox
