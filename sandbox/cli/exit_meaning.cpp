/*
 * Works out what an exit code of the updater means. ModeOf replays the updater's option scan with
 * getopt over a copy of the arguments to find the run mode, and ModeName labels that mode.
 * ExitMeaning turns a code into text for that mode. The full update's codes go through
 * UpdateMeaning, which also weighs the stage letter of the last progress record and falls back to
 * CheckMeaning. ModeOf sets and resets getopt's globals opterr and optind, so it must not run in
 * the middle of another getopt scan.
 */
#include "exit_meaning.h"

#include <getopt.h>

#include <string>
#include <vector>

namespace cli {

Mode ModeOf(const std::vector<std::string>& args) {
    // The updater's own option scan: the first of -h, -b, -f ends it; then
    // the flags choose the mode.
    std::vector<std::string> copy = {"updater"};
    // getopt wants a program name in element 0 and modifiable strings, hence the copy headed by
    // "updater". The char pointers are taken from that copy, and the array ends with a null
    // pointer.
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool recovery = false, disk = false, precheck = false, hooks = false;
    // With opterr at 0, getopt prints nothing; an unknown option or a missing argument comes back
    // as '?'.
    opterr = 0;
    optind = 0;  // a fresh scan (GNU)
    int c;
    Mode mode = Mode::kUpdate;
    bool decided = false;
    // Letters followed by ':' take an argument. The loop ends at the first deciding option, so "-k
    // pre -b" gives kBios, while "-k mid -b" is an option error.
    while (!decided && (c = ::getopt(static_cast<int>(copy.size()), argv.data(), "hgxspv:ir:d:a:f:b:k:l:")) != -1) {
        switch (c) {
        case 'h': mode = Mode::kUsage; decided = true; break;
        case 'b': mode = Mode::kBios; decided = true; break;
        case 'f': mode = Mode::kFactory; decided = true; break;
        case 'a': recovery = true; break;
        case 'd': disk = true; break;
        case 'p': precheck = true; break;
        case 'k':
            if (std::string(optarg) != "pre" && std::string(optarg) != "post") {
                mode = Mode::kOptionError;
                decided = true;
            } else {
                hooks = true;
            }
            break;
        case '?': mode = Mode::kOptionError; decided = true; break;
        default: break;
        }
    }
    // Reset again so that a later getopt user starts a fresh scan.
    optind = 0;
    if (decided) return mode;
    // Precedence among the flags is -d, then -a, -p, -k. For example, "-p -a x" gives kRecovery.
    if (disk) return Mode::kDiskVersion;
    if (recovery) return Mode::kRecovery;
    if (precheck) return Mode::kPrecheck;
    if (hooks) return Mode::kHooks;
    return Mode::kUpdate;
}

const char* ModeName(Mode mode) {
    switch (mode) {
    case Mode::kUsage: return "usage (-h)";
    case Mode::kOptionError: return "option error";
    case Mode::kBios: return "BIOS update (-b)";
    case Mode::kFactory: return "factory partition update (-f)";
    case Mode::kRecovery: return "recovery patch check (-a)";
    case Mode::kDiskVersion: return "on-disk version check (-d)";
    case Mode::kPrecheck: return "compatibility precheck (-p)";
    case Mode::kHooks: return "hooks (-k)";
    case Mode::kUpdate: return "full update";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

namespace {

// The result of the space and version check that refuses an update.
std::string CheckMeaning(int code) {
    // Codes not listed here still name the code itself, e.g. 14 gives "(code 14)".
    switch (code) {
    case 5: return "refused: the system disk could not be mounted at /tmpRoot (network installation)";
    case 6: case 8: return "refused: the running system's version cannot be read";
    case 7: case 9: return "refused: the patch's VERSION cannot be read";
    case 10: return "refused by the version gate: the patch's build number is not acceptable";
    case 12: return "refused: the patch's \"unique\" differs from the system's";
    case 13: return "refused by the version gate: a major version below 2";
    case 16: return "refused: not enough space on the system partition or the data volumes";
    case 20: return "refused by the version gate: an intermediate version must be installed first";
    default: return "refused by the space and version check (code " + std::to_string(code) + ")";
    }
}

std::string UpdateMeaning(int code, char stage) {
    // Codes in this switch mean the same at every stage.
    switch (code) {
    case 0: return "the update completed";
    case 1: return "the working directory cannot be opened";
    case 2: return "the saved working directory cannot be re-entered at the end";
    case 3: return "the patch directory cannot be entered";
    case 15: return "the backup of the current boot images failed";
    case 19: return "the boot loader script's shell did not start, or the boot file table could not be prepared";
    case 26: return "moving or decompressing the payload, or writing its checksum, failed";
    case 56: case 57: case 58: return "the virtual-machine cluster check refused the update";
    case 61: return "the system-migration backup failed on a dual-controller appliance";
    case 255: return "option error";
    default: break;
    }
    // Codes 12, 16 and 21 are kept out of the switch because their meaning depends on the stage.
    // Code 16 at stage 'P' is the boot images. At any other stage it reaches CheckMeaning's "not
    // enough space".
    if (code == 12 && stage == 'A')
        return "small update: the version records or \"unique\" cannot be read, or \"unique\" differs";
    if (code == 16 && stage == 'P') return "installing the new boot images failed";
    if (code == 21 && stage == 'A') return "mounting the second boot partition to remove old tool packages failed";
    if (code == 21)
        return "mounting the second boot partition failed, verification failed five times (once in a group "
               "update), or the factory, first boot partition or BIOS update failed";
    // Code 21 was handled above at every stage, so at stage 'P' any other code is the factory
    // partition update's result. Past this line, codes go to CheckMeaning.
    if (stage == 'P') return "the factory partition update asked the update to stop (its result)";
    return CheckMeaning(code);
}

}  // namespace

std::string ExitMeaning(Mode mode, int code, char stage, bool network_install) {
    // The precheck and the hooks run only on an installed system; elsewhere
    // the full update runs in their place.
    if (network_install && (mode == Mode::kPrecheck || mode == Mode::kHooks)) mode = Mode::kUpdate;
    switch (mode) {
    case Mode::kUsage: return code == 0 ? "usage printed" : "unexpected for -h";
    case Mode::kOptionError: return code == 255 ? "option error" : "unexpected for an option error";
    case Mode::kBios:
        if (code == 0) return "BIOS update done";
        if (code == 3) return "the patch directory cannot be entered";
        if (code == 21) return "the BIOS update failed";
        return "unexpected for -b";
    case Mode::kFactory:
        if (code == 0) return "factory partition update done";
        if (code == 3) return "the patch directory cannot be entered";
        return "the factory partition update's result";
    case Mode::kRecovery: return code == 0 ? "the recovery patch is valid" : code == 255 ? "the recovery patch is not valid" : "unexpected for -a";
    case Mode::kDiskVersion:
        // 255 under -d is a refusal only in a network installation; anywhere else it means -d
        // itself was refused.
        if (code == 255) return network_install ? "the version check refused" : "-d runs only in a network installation";
        if (code == 5) return "the root partition cannot be mounted";
        if (code == 0) return "the versions are accepted (or the system's version cannot be read)";
        return "the patch version reading or the version gate refused (code " + std::to_string(code) + ")";
    case Mode::kPrecheck: return code == 0 ? "the precheck passed" : "the precheck's result";
    case Mode::kHooks: return code == 0 ? "the hooks ran" : "the hook runner's result";
    case Mode::kUpdate: return UpdateMeaning(code, stage);
    }
    return "?";
}

}  // namespace cli
