// Fake appliance tools: shell scripts from sandbox/fakes installed at their
// appliance paths, with their answers and call logs kept in state files.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "impl.h"
#include "internal.h"

#if !defined(SANDBOX_FAKES_DIR) || !defined(SANDBOX_INSTALLED_FAKES_DIR)
#error "SANDBOX_FAKES_DIR and SANDBOX_INSTALLED_FAKES_DIR must name the folders of the fake tool scripts"
#endif

namespace sandbox {
namespace {

std::string ToolPathOf(std::string_view script) {
    size_t pos = script.find("\nFAKE_TOOL=");
    if (pos == std::string_view::npos) internal::Fail("fake script without FAKE_TOOL=");
    pos += 11;
    size_t end = script.find('\n', pos);
    return std::string(script.substr(pos, end - pos));
}

std::string StateDir(std::string_view tool) { return std::string(internal::kToolStateDir) + std::string(tool); }

}  // namespace

std::string FakesDir() {
    // An installed program finds the scripts in its data folder beside its
    // own folder; one in the build tree uses the sources' folder.
    static const std::string dir = [] {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
            exe[n] = '\0';
            std::string installed = std::string(exe);
            installed = installed.substr(0, installed.rfind('/') + 1) + SANDBOX_INSTALLED_FAKES_DIR;
            if (::access((installed + "/fake-lib.sh").c_str(), R_OK) == 0) return installed;
        }
        return std::string(SANDBOX_FAKES_DIR);
    }();
    return dir;
}

void Appliance::InstallScript(std::string_view path, std::string_view script_text) {
    // The tool being replaced is kept aside for fakes that hand work over
    // to it (as cksum does): those that name its place there.
    std::string real = std::string(internal::kRealToolDir) + "/" + std::string(path.substr(path.rfind('/') + 1));
    if (script_text.find(real) != std::string_view::npos && Exists(path) && !Exists(real)) {
        MakeDir(internal::kRealToolDir);
        Result r = Run({"/bin/cp", "-L", std::string(path), real});
        if (r.exit_code != 0) internal::Fail("keep " + std::string(path) + ": " + r.err);
    }
    WriteFile(path, script_text, 0755);
}

void Appliance::InstallFake(std::string_view script_name) {
    std::string text = internal::HostRead(FakesDir() + "/" + std::string(script_name));
    if (!Exists(std::string(internal::kFakeLibDir) + "/fake-lib.sh"))
        WriteFile(std::string(internal::kFakeLibDir) + "/fake-lib.sh", internal::HostRead(FakesDir() + "/fake-lib.sh"));
    InstallScript(ToolPathOf(text), text);
}

void Appliance::InstallDefaultFakes() {
    DIR* dir = ::opendir(FakesDir().c_str());
    if (!dir) internal::FailErrno("open " + FakesDir());
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.ends_with(".sh") && n != "fake-lib.sh") names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) InstallFake(n);
}

void Appliance::SetTool(std::string_view path, int exit_code, std::string_view output,
                        std::string_view error_output) {
    std::string dir = StateDir(path);
    WriteFile(dir + "/out", output);
    WriteFile(dir + "/err", error_output);
    WriteFile(dir + "/exit", std::to_string(exit_code) + "\n");
}

void Appliance::ResetTool(std::string_view path) {
    std::string dir = StateDir(path);
    Unlink(dir + "/exit");
    Unlink(dir + "/out");
    Unlink(dir + "/err");
}

std::vector<std::vector<std::string>> Appliance::ToolCalls(std::string_view path) {
    std::vector<std::vector<std::string>> calls;
    std::string dir = StateDir(path);
    // Calls take the numbers from 0 on without a gap.
    for (int i = 0; Exists(dir + "/calls/" + std::to_string(i)); ++i) {
        std::string raw = ReadFile(dir + "/calls/" + std::to_string(i));
        std::vector<std::string> argv;
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t nul = raw.find('\0', pos);
            if (nul == std::string::npos) nul = raw.size();
            argv.push_back(raw.substr(pos, nul - pos));
            pos = nul + 1;
        }
        calls.push_back(std::move(argv));
    }
    return calls;
}

}  // namespace sandbox
