// mkpatch: builds a patch folder for the updater, or checks one.
//
//   mkpatch --version-file F --images DIR --payload DIR|TAR --updater BIN --out DIR
//           [--xz-level N] [--xz-threads N] [--xz-block-size MIB] [--seed N]
//           [--texts DIR] [--keep-debug] [--sign SECRET_KEY [--password-file FILE]]
//   mkpatch --sign SECRET_KEY [--password-file FILE] --patch DIR
//   mkpatch --check DIR [--public-key FILE]...
#include <getopt.h>
#include <signal.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build.h"
#include "check.h"
#include "interrupt.h"
#include "minisign.h"
#include "signing.h"
#include "tree.h"

namespace {

// These match the exit statuses given in the usage text: 1 for a failed build or an unsound patch,
// 2 for wrong usage.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Usage(FILE* to) {
    std::fputs(
        "usage: mkpatch --version-file FILE --images DIR --payload DIR|TAR --updater BIN --out DIR\n"
        "               [--xz-level N] [--xz-threads N] [--xz-block-size MIB] [--seed N]\n"
        "               [--texts DIR] [--keep-debug] [--sign SECRET_KEY [--password-file FILE]]\n"
        "       mkpatch --sign SECRET_KEY [--password-file FILE] --patch DIR\n"
        "       mkpatch --check DIR [--public-key FILE]...\n"
        "Builds a patch folder for the updater: VERSION (with the payload's extract size), the boot\n"
        "images, hda1.tgz (the payload as an xz-compressed tar), the updater (without its debug\n"
        "information, stripped by binutils' strip), checksum.orva covering those, the precheck's\n"
        "texts (texts/<language>/strings) and, with --sign, SHA256SUMS and its minisign signature\n"
        "SHA256SUMS.minisig covering every file.\n"
        "--check verifies a patch folder against its checksum.orva as the appliance's recovery\n"
        "check (updater -a) does, against SHA256SUMS when there is one, and with --public-key\n"
        "requires a signature by one of the keys that names this patch.\n"
        "  --version-file FILE  key=value file: unique, majorversion, minorversion, buildphase,\n"
        "                       buildnumber, productversion (optional)\n"
        "  --images DIR         zImage, rd.gz, grub_cksum.orva and optionally vender\n"
        "  --payload DIR|TAR    the system payload: a folder or an uncompressed tar archive\n"
        "  --updater BIN        the updater program the patch carries\n"
        "  --keep-debug         put the updater in as it is, with its debug information\n"
        "  --out DIR            the patch folder to create (must not exist)\n"
        "  --xz-level N         xz preset 0-9 (default 6)\n"
        "  --xz-threads N       xz threads, 0 for one per core (default 1)\n"
        "  --xz-block-size MIB  xz block size in MiB, 0 for one block (default 16); the\n"
        "                       updater decompresses the blocks side by side\n"
        "  --seed N             choose the sample positions from N (reproducible builds)\n"
        "  --texts DIR          translated precheck texts: DIR/<language>/strings\n"
        "  --sign SECRET_KEY    sign with this minisign secret key (minisign -G)\n"
        "  --password-file FILE the key's password is FILE's first line (else asked on the terminal)\n"
        "  --patch DIR          with --sign: sign this existing patch folder\n"
        "  --public-key FILE    with --check: a minisign public key the patch may be signed by\n"
        "  -h, --help           this text\n"
        "Exit status: 0 done or sound, 1 failed or not sound, 2 usage error.\n",
        to);
}

// The text is parsed in base 10 and rejected on overflow (errno set), on empty or non-numeric
// text, on trailing characters, or when it is outside [min, max]. "7x" and "" fail; " 7" passes
// because strtol skips leading whitespace. *value is left untouched on failure.
bool ParseNumber(const char* text, long min, long max, long* value) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// Prints the message and then the whole usage text to stderr, and returns 2 so that main can
// return the result directly.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "mkpatch: %s\n", message.c_str());
    Usage(stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A child that dies early shows as a write error, not as our death.
    ::signal(SIGPIPE, SIG_IGN);

    // The codes start at 256 so that none of them equals a single-character option such as 'h',
    // which getopt_long returns as its character value.
    enum { kVersionFile = 256, kImages, kPayload, kUpdater, kOut, kLevel, kThreads, kBlockSize, kSeed, kCheck,
           kTexts, kSign, kPasswordFile, kPatch, kPublicKey, kKeepDebug };
    static const struct option longOptions[] = {
        {"version-file", required_argument, nullptr, kVersionFile},
        {"images", required_argument, nullptr, kImages},
        {"payload", required_argument, nullptr, kPayload},
        {"updater", required_argument, nullptr, kUpdater},
        {"keep-debug", no_argument, nullptr, kKeepDebug},
        {"out", required_argument, nullptr, kOut},
        {"xz-level", required_argument, nullptr, kLevel},
        {"xz-threads", required_argument, nullptr, kThreads},
        {"xz-block-size", required_argument, nullptr, kBlockSize},
        {"seed", required_argument, nullptr, kSeed},
        {"check", required_argument, nullptr, kCheck},
        {"texts", required_argument, nullptr, kTexts},
        {"sign", required_argument, nullptr, kSign},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"patch", required_argument, nullptr, kPatch},
        {"public-key", required_argument, nullptr, kPublicKey},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    mkpatch::BuildOptions build;
    std::string check, signingKey, passwordFile, patch;
    std::vector<std::string> publicKeys;
    bool checking = false;
    int opt;
    // Silences getopt_long's own messages; the default branch below reports the error instead.
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
        long value = 0;
        switch (opt) {
        // Help ends the run at once with status 0. Options after it are not parsed, but a bad
        // option before it has already returned 2.
        case 'h':
            Usage(stdout);
            return 0;
        case kVersionFile: build.versionFile = optarg; break;
        case kImages: build.imagesDir = optarg; break;
        case kPayload: build.payload = optarg; break;
        case kUpdater: build.updater = optarg; break;
        case kKeepDebug: build.keepDebug = true; break;
        case kOut: build.out = optarg; break;
        case kLevel:
            // The ranges here are the ones named in the usage text. The value is checked before it
            // is narrowed to int, so the cast cannot overflow.
            if (!ParseNumber(optarg, 0, 9, &value)) return UsageError("--xz-level takes 0 to 9");
            build.compression.level = static_cast<int>(value);
            break;
        case kThreads:
            if (!ParseNumber(optarg, 0, 1024, &value)) return UsageError("--xz-threads takes 0 to 1024");
            build.compression.threads = static_cast<int>(value);
            break;
        case kBlockSize:
            if (!ParseNumber(optarg, 0, 4096, &value)) return UsageError("--xz-block-size takes 0 to 4096 (MiB)");
            build.compression.blockMiB = static_cast<int>(value);
            break;
        case kSeed: {
            errno = 0;
            char* end = nullptr;
            // strtoull accepts a leading minus and negates the result, so "-1" would become a huge
            // value. The first-character test rejects it.
            build.seed = std::strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-')
                return UsageError("--seed takes a non-negative number");
            build.seeded = true;
            break;
        }
        // A repeated --check replaces the earlier folder. checking, rather than an empty string,
        // records that check mode was asked for.
        case kCheck:
            check = optarg;
            checking = true;
            break;
        case kTexts: build.textsDir = optarg; break;
        case kSign: signingKey = optarg; break;
        case kPasswordFile: passwordFile = optarg; break;
        case kPatch: patch = optarg; break;
        case kPublicKey: publicKeys.push_back(optarg); break;
        // getopt_long returns '?' for an unknown option or a missing argument. optopt holds the
        // character for a short option, such as "-x". For a long option it is 0 or the option's
        // code (256 or more), so the text is taken from argv instead, such as "--out" given
        // without a value.
        default:
            return UsageError(optopt != 0 && optopt < 256
                                  ? std::string("unknown option or missing argument: -") + static_cast<char>(optopt)
                                  : std::string("unknown option or missing argument: ") + argv[optind - 1]);
        }
    }
    // No positional arguments are accepted. The first one left over after option parsing is
    // reported.
    if (optind < argc) return UsageError(std::string("unexpected argument: ") + argv[optind]);

    // Must come before any key or signature work. sodium_init returns a negative value only on
    // failure; 1 (already initialised) counts as success.
    if (sodium_init() < 0) {
        std::fputs("mkpatch: libsodium cannot be initialised\n", stderr);
        return kExitFailed;
    }
    std::string error;
    // Check mode is handled first and returns. Only --sign and --patch are rejected with it; build
    // options given alongside --check are ignored.
    if (checking) {
        if (!signingKey.empty() || !patch.empty()) return UsageError("--check takes no --sign or --patch");
        std::vector<mkpatch::PublicKey> keys;
        // Every key is read and parsed before the check starts, and the first key that fails ends
        // the run with status 1.
        for (const auto& path : publicKeys) {
            std::string text;
            mkpatch::PublicKey key;
            if (!mkpatch::ReadGivenFile("public key", path, &text, &error) ||
                !mkpatch::ParsePublicKey(text, "public key " + path, &key, &error)) {
                std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
                return kExitFailed;
            }
            keys.push_back(key);
        }
        mkpatch::CheckOutcome outcome;
        if (!mkpatch::CheckPatchFolder(check, keys, &outcome, &error)) {
            std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
            return kExitFailed;
        }
        // An empty keyId selects the message that names no signer.
        if (outcome.keyId.empty())
            std::printf("%s: sound (%d files verified)\n", check.c_str(), outcome.files);
        else
            std::printf("%s: sound (%d files verified, signed by key %s)\n", check.c_str(), outcome.files,
                        outcome.keyId.c_str());
        return 0;
    }
    // These tests come after the check branch, so they apply only to the build and sign modes.
    if (!publicKeys.empty()) return UsageError("--public-key goes with --check");
    if (!passwordFile.empty() && signingKey.empty()) return UsageError("--password-file goes with --sign");

    if (!patch.empty()) {
        if (signingKey.empty()) return UsageError("--patch goes with --sign");
        // Of the build options, only these are rejected. --xz-level, --xz-threads, --xz-block-size
        // and --seed pass unchecked alongside --patch.
        if (!build.versionFile.empty() || !build.imagesDir.empty() || !build.payload.empty() ||
            !build.updater.empty() || build.keepDebug || !build.out.empty() || !build.textsDir.empty()) {
            return UsageError("--sign --patch signs an existing patch and takes no build options");
        }
    }

    // The key is read (and its password asked) before any work starts.
    mkpatch::SecretKey key;
    // build.key points at this local key, which lives until main returns, so it outlasts
    // BuildPatch.
    if (!signingKey.empty()) {
        if (!mkpatch::LoadSigningKey(signingKey, passwordFile, &key, &error)) {
            std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
            return kExitFailed;
        }
        build.key = &key;
    }
    // A non-empty patch implies a non-empty signingKey (checked above), so key has been loaded
    // here.
    if (!patch.empty()) {
        if (!mkpatch::SignExistingPatch(patch, key, &error)) {
            std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("%s: signed by key %s\n", patch.c_str(), mkpatch::KeyIdText(key.id()).c_str());
        return 0;
    }

    // The first missing option is reported in usage-text order. If both --images and --out are
    // missing, only --images is named.
    const char* missing = build.versionFile.empty() ? "--version-file"
                          : build.imagesDir.empty() ? "--images"
                          : build.payload.empty()   ? "--payload"
                          : build.updater.empty()   ? "--updater"
                          : build.out.empty()       ? "--out"
                                                    : nullptr;
    if (missing != nullptr) return UsageError(std::string(missing) + " is missing");
    // The handlers are installed only for a build, just before it starts. Signing and checking
    // keep the default signal behaviour.
    mkpatch::CatchInterrupts();
    if (!mkpatch::BuildPatch(build, &error)) {
        std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("%s: patch built\n", build.out.c_str());
    return 0;
}
