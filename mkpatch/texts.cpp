// The precheck's texts: the built-in English set and the translated sets
// given to mkpatch, each checked with the appliance's own key/value reader.
#include "texts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/scoped.h"
#include "layout.h"
#include "olibc_file.h"
#include "tree.h"

namespace mkpatch {
namespace {

// A precheck text: the key it is stored under, how it is read and checked, and the English used
// when no translation is given.
struct Text {
    const char* key;
    // A value may be at most buffer - 1 bytes: 511 for a buffer of 512.
    int buffer;   // the precheck's buffer for it, terminator included
    // Format texts must pass TakesOneString.
    bool format;  // a printf format taking one string
    const char* english;
};

// Every set written into a patch or checked in one must hold each of these keys within its buffer.
const Text kTexts[] = {
    {"hvs_incompatible_upgrade_suggest", 8192, false,
     "This system belongs to a cluster of virtualization hosts that cannot run the new version yet. "
     "Update the cluster first, then install this update."},
    {"not_enough_version", 512, true,
     "This update cannot be installed on the running version. Install %s or later first, then this update."},
    {"full_volume_desc", 512, false,
     "A volume that holds iSCSI LUNs has too little free space for the update. "
     "Free some space on it and try again."},
    {"ldap_with_duo_desc", 512, false,
     "The LDAP server is turned on in this failover pair. Turn it off before you update, "
     "then turn it on again afterwards."},
    {"not_supported_pkg_for_duo", 512, true,
     "These packages cannot run on a failover pair: %s. Remove them before you update."},
    {"block_new_gxm_dr_desc", 512, false,
     "System disaster recovery is running on this system. Stop it before you update."},
    {"incompatible_desc", 512, false,
     "These packages do not work with the new version and will be stopped after the update:"},
    {"never_support_desc", 512, false,
     "These packages are no longer supported by the new version and will stop working after the update:"},
    {"update_to_suite3", 512, false,
     "After the update, update the Sheetwork package to its latest version to keep using it."},
    {"update_to_suite3_and_replace_cloud", 512, false,
     "After the update, update the Sheetwork package to its latest version; it then takes over "
     "the documents of DriveSync."},
    {"hvs_will_enter_incompatible_after_update_desc", 512, false,
     "After the update, this host will not be compatible with the rest of its virtualization cluster "
     "until every host is updated."},
};

std::string BuiltInEnglish() {
    std::string text;
    // One line per text in the form key="english", in the table's order.
    for (const Text& t : kTexts) text += std::string(t.key) + "=\"" + t.english + "\"\n";
    return text;
}

// Exactly one "%s" and no other conversion ("%%" is a percent sign).
bool TakesOneString(const std::string& text) {
    // "Install %s first" gives true and "50%% of %s" gives true; "%d", "%s and %s" and a trailing
    // lone "%" give false.
    int strings = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == 's') {
            ++strings;
            ++i;
        } else {
            // Any other conversion, or a "%" at the very end.
            return false;
        }
    }
    return strings == 1;
}

// The set at path as the precheck reads it; shown names it in messages.
bool CheckSet(const std::string& path, const std::string& shown, std::string* error) {
    for (const Text& t : kTexts) {
        std::vector<char> value(static_cast<size_t>(t.buffer));
        // The same reader and buffer size the precheck uses: 0 means the key is absent, a negative
        // value means it could not be read or did not fit.
        const int rc = OLIBCFileGetKeyValue(path.c_str(), t.key, value.data(), t.buffer, 0);
        if (rc == 0) {
            *error = "texts " + shown + ": \"" + t.key + "\" is missing";
            return false;
        }
        if (rc < 0) {
            *error = "texts " + shown + ": \"" + t.key + "\" cannot be read or is longer than " +
                     std::to_string(t.buffer - 1) + " bytes";
            return false;
        }
        // Only format texts are checked for their conversions; the other texts may contain any
        // percent signs.
        if (t.format && !TakesOneString(value.data())) {
            *error = "texts " + shown + ": \"" + t.key + "\" must be a format with exactly one %s (and %% for a percent sign)";
            return false;
        }
    }
    return true;
}

bool WriteSet(int dirfd, const std::string& dirPath, const std::string& language, const std::string& text,
              const std::string& shown, std::string* error) {
    // Each set lands at <kTextsFolder>/<language>/strings inside the patch.
    const std::string folder = std::string(kTextsFolder) + "/" + language;
    // MakeDirsAt's message is relative to dirfd, so the folder path is put in front of it.
    orva::UniqueFd dir(MakeDirsAt(dirfd, folder, error));
    if (!dir) {
        *error = dirPath + "/" + *error;
        return false;
    }
    ::unlinkat(dir.get(), "strings", 0);
    orva::UniqueFd fd(::openat(dir.get(), "strings", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
        *error = dirPath + "/" + folder + "/strings: " + std::strerror(errno);
        return false;
    }
    // The file just written is read back with the precheck's reader, so the set checked is the one
    // now in the patch.
    return CheckSet(dirPath + "/" + folder + "/strings", shown, error);
}

}  // namespace

bool WriteTexts(int dirfd, const std::string& dirPath, const std::string& textsDir, std::string* error) {
    // The built-in English set is always written, even when no texts folder is given.
    if (!WriteSet(dirfd, dirPath, "enu", BuiltInEnglish(), "(built-in English)", error)) return false;
    if (textsDir.empty()) return true;

    std::vector<std::string> languages;
    {
        orva::UniqueDir dir(::opendir(textsDir.c_str()));
        if (!dir) {
            *error = "texts folder " + textsDir + ": " + std::strerror(errno);
            return false;
        }
        // Every entry must be a language folder; anything else stops the whole run instead of
        // being skipped.
        while (struct dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW makes a symlink to a folder count as not a language folder.
            if (!IsLanguageName(name) || ::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode)) {
                *error = "texts folder " + textsDir + ": \"" + name +
                         "\" is not a language folder (2 to 8 lowercase letters)";
                return false;
            }
            languages.push_back(name);
        }
    }
    // Sorting makes the sets get written in a fixed order, whatever order readdir returns.
    std::sort(languages.begin(), languages.end());
    for (const auto& language : languages) {
        const std::string source = textsDir + "/" + language + "/strings";
        orva::UniqueFd folder(::open(textsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string text;
        // The reader's own message is replaced by one that names the source file.
        if (!folder || !ReadFileAt(folder.get(), language + "/strings", &text, error)) {
            *error = "texts " + source + ": " + (folder ? "cannot be read as a regular file" : std::strerror(errno));
            return false;
        }
        // Messages from the check name the source file the user gave, not the copy.
        if (!WriteSet(dirfd, dirPath, language, text, source, error)) return false;
    }
    return true;
}

// Checks the sets already in a patch folder, such as a signed patch's, under the same rules used
// when they were written.
bool CheckTexts(const std::string& dir, std::string* error) {
    const std::string folder = dir + "/" + kTextsFolder;
    orva::UniqueDir texts(::opendir(folder.c_str()));
    if (!texts) {
        *error = "texts folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    while (struct dirent* e = ::readdir(texts.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (!IsLanguageName(name) || ::fstatat(::dirfd(texts.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            *error = "texts folder " + folder + ": \"" + name + "\" is not a language folder (2 to 8 lowercase letters)";
            return false;
        }
        const std::string strings = folder + "/" + name + "/strings";
        // strings must be a regular file itself, not a symlink to one.
        if (::fstatat(::dirfd(texts.get()), (name + "/strings").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            *error = "texts " + strings + ": not a regular file";
            return false;
        }
        // The path inside the patch also serves as the name shown in messages.
        if (!CheckSet(strings, strings, error)) return false;
    }
    return true;
}

}  // namespace mkpatch
