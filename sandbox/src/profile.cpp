// Appliance profiles: the installed system's version and settings files.
#include <string>

#include "impl.h"

namespace sandbox {
namespace {

std::string YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// Writes three key-value files in a fixed order. The named keys come first, then the profile's
// extra pairs for that file. os_name is left out when it is empty, and each flag is written as
// "yes" or "no".
void Appliance::SetProfile(const Profile& p) {
    std::vector<std::pair<std::string, std::string>> version = {
        {"majorversion", std::to_string(p.major)},
        {"minorversion", std::to_string(p.minor)},
        {"buildphase", p.buildphase},
        {"buildnumber", std::to_string(p.buildnumber)},
        {"productversion", p.productversion},
    };
    version.insert(version.end(), p.version_extra.begin(), p.version_extra.end());
    WriteKeyValues("/etc.defaults/VERSION", version);

    std::vector<std::pair<std::string, std::string>> defaults = {{"unique", p.unique}};
    if (!p.os_name.empty()) defaults.emplace_back("os_name", p.os_name);
    defaults.emplace_back("support_emmc_boot", YesNo(p.support_emmc_boot));
    defaults.emplace_back("supportraid", YesNo(p.supportraid));
    defaults.emplace_back("portcube", YesNo(p.portcube));
    defaults.emplace_back("support_dual_head", YesNo(p.support_dual_head));
    defaults.emplace_back("support_ha", YesNo(p.support_ha));
    defaults.insert(defaults.end(), p.defaults_extra.begin(), p.defaults_extra.end());
    WriteKeyValues("/etc.defaults/orvainfo.conf", defaults);

    std::vector<std::pair<std::string, std::string>> etc = {{"runha", YesNo(p.runha)},
                                                            {"runsystemdr", YesNo(p.runsystemdr)}};
    etc.insert(etc.end(), p.etc_extra.begin(), p.etc_extra.end());
    WriteKeyValues("/etc/orvainfo.conf", etc);
    // The profile is stored only after all three files were written, so profile() returns it only
    // once SetProfile got this far.
    impl_->profile = p;
}

const Profile& Appliance::profile() const { return impl_->profile; }

}  // namespace sandbox
