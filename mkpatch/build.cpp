// Building a patch folder in a scratch folder beside the target; the
// scratch folder is removed on every failure and renamed into place (never
// over an existing folder) on success.
#include "build.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "check.h"
#include "child.h"
#include "digest.h"
#include "interrupt.h"
#include "internal/scoped.h"
#include "layout.h"
#include "manifest.h"
#include "orva_checksum.h"
#include "signing.h"
#include "texts.h"
#include "tree.h"
#include "version_record.h"

namespace mkpatch {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A scratch folder; removed with all in it unless kept.
class ScratchDir {
public:
    ~ScratchDir() {
        if (path_.empty() || kept_) return;
        if (orva::UniqueDir dir{::opendir(path_.c_str())}) {
            std::vector<std::string> names;
            while (struct dirent* e = ::readdir(dir.get()))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            for (const auto& n : names) RemoveTree(::dirfd(dir.get()), n);
        }
        ::rmdir(path_.c_str());
    }
    bool Create(const std::string& pattern, std::string* error) {
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            *error = Errno("cannot create a scratch folder " + pattern);
            return false;
        }
        path_ = buf.data();
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_) {
            *error = Errno(path_);
            return false;
        }
        return true;
    }
    void Keep() { kept_ = true; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    std::string At(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    orva::UniqueFd fd_;
    bool kept_ = false;
};

bool WriteNew(int dirfd, const std::string& dirPath, const char* name, const std::string& text,
              std::string* error) {
    orva::UniqueFd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
        *error = Errno(dirPath + "/" + name);
        return false;
    }
    return true;
}

bool CopyIn(const std::string& source, int dirfd, const std::string& dirPath, const char* name,
            mode_t mode, std::string* error) {
    orva::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        *error = Errno(source);
        return false;
    }
    orva::UniqueFd out(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out || ::fchmod(out.get(), mode) != 0) {
        *error = Errno(dirPath + "/" + name);
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        if (Interrupted()) {
            *error = "interrupted";
            return false;
        }
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno(source);
            return false;
        }
        if (n == 0) break;
        if (!WriteAll(out.get(), std::string(buf.data(), static_cast<size_t>(n)))) {
            *error = Errno(dirPath + "/" + name);
            return false;
        }
    }
    if (::fsync(out.get()) != 0) {
        *error = Errno(dirPath + "/" + name);
        return false;
    }
    return true;
}

// strip's messages as one line's part: without its name and the updater's
// path it repeats, lines joined.
std::string StripMessages(const std::string& text, const std::string& source) {
    std::string joined;
    size_t start = 0;
    while (start < text.size() && joined.size() < 400) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("strip: ", 0) == 0) line.erase(0, 7);
        for (const std::string& named : {source + ": ", "'" + source + "': "})
            if (line.rfind(named, 0) == 0) line.erase(0, named.size());
        if (line.empty()) continue;
        joined += (joined.empty() ? "" : "; ") + line;
    }
    return joined;
}

// The updater without its debug information, as name in the scratch
// folder: binutils' strip --strip-debug (the symbols stay, so that a
// backtrace still names functions). strip creates its output by name and
// follows a link there: it writes only into a scratch folder no one else
// can write to yet.
bool StripIn(const std::string& source, int dirfd, const std::string& dirPath, const char* name,
             std::string* error) {
    const std::string failed = "updater " + source + ": cannot strip its debug information: ";
    orva::UniqueFd messages(::memfd_create("strip-messages", MFD_CLOEXEC));
    if (!messages) {
        *error = Errno(failed + "memfd_create");
        return false;
    }
    Child strip;
    std::string why;
    if (!strip.Start({"strip", "--strip-debug", "-o", dirPath + "/" + name, "--", source}, -1, -1, &why,
                     messages.get())) {
        *error = failed + why + "; install binutils, or pass --keep-debug to put the updater in as it is";
        return false;
    }
    const bool stripped = strip.Wait(&why);
    if (Interrupted()) {
        *error = "interrupted";
        return false;
    }
    std::string said;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(messages.get(), buf, sizeof(buf), at)) > 0 && said.size() < 8192; at += n)
        said.append(buf, static_cast<size_t>(n));
    if (!stripped) {
        const std::string words = StripMessages(said, source);
        if (!words.empty()) why = "strip: " + words;
        // strip says "file format not recognized" of anything it cannot
        // read; a file that is no ELF program at all is named so.
        char magic[SELFMAG] = {};
        orva::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (in && (::pread(in.get(), magic, sizeof(magic), 0) != SELFMAG || std::memcmp(magic, ELFMAG, SELFMAG) != 0)) {
            *error = failed + "it is not an ELF program (" + why +
                     "); give the updater program, or pass --keep-debug to put the file in as it is";
        } else {
            *error = failed + why + "; pass --keep-debug to put the updater in as it is";
        }
        return false;
    }
    // Warnings of a strip that did its work are passed on as they are.
    if (!said.empty()) std::fputs(said.c_str(), stderr);

    // The result is the updater's, mode 0755 whatever strip made it.
    orva::UniqueFd out(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!out || ::fstat(out.get(), &st) != 0) {
        *error = Errno(dirPath + "/" + name);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = dirPath + "/" + name + ": strip made no regular file";
        return false;
    }
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) {
        *error = Errno(dirPath + "/" + name);
        return false;
    }
    return true;
}

// A readable regular file (links followed).
bool CheckInputFile(const std::string& what, const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = Errno(what + " " + path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = what + " " + path + ": not a regular file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        *error = Errno(what + " " + path);
        return false;
    }
    return true;
}

// The images folder holds the known boot images and nothing else.
bool CheckImages(const std::string& dir, std::set<std::string>* present, std::string* error) {
    orva::UniqueDir d(::opendir(dir.c_str()));
    if (!d) {
        *error = Errno("images folder " + dir);
        return false;
    }
    while (struct dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool known = false;
        for (const PatchFile& image : kPatchFiles) known |= image.part == PatchPart::kBootImage && name == image.name;
        if (!known) {
            *error = "images folder " + dir + ": unexpected file \"" + name + "\" (boot images are " +
                     PatchFileNames(PatchPart::kBootImage) + ")";
            return false;
        }
        if (!CheckInputFile("boot image", dir + "/" + name, error)) return false;
        present->insert(name);
    }
    for (const PatchFile& image : kPatchFiles) {
        if (image.part == PatchPart::kBootImage && image.required && present->count(image.name) == 0) {
            *error = "images folder " + dir + ": \"" + image.name + "\" is missing";
            return false;
        }
    }
    return true;
}

std::string Parent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool CheckOut(const std::string& out, std::string* error) {
    struct stat st {};
    if (out.empty()) {
        *error = "no output folder given";
        return false;
    }
    if (::lstat(out.c_str(), &st) == 0) {
        *error = "output folder " + out + " exists already";
        return false;
    }
    if (errno != ENOENT) {
        *error = Errno("output folder " + out);
        return false;
    }
    const std::string parent = Parent(out);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "output folder " + out + ": its parent " + parent + " is not a folder";
        return false;
    }
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        *error = Errno("output folder " + out + ": parent " + parent);
        return false;
    }
    return true;
}

// "checksum.orva": one line per file, in order, and the trailer. The CRC
// and size come from the files' digests; the four-byte sample at the
// chosen offset is taken as the appliance's code takes it.
bool WriteChecksums(const ScratchDir& scratch, const std::vector<std::string>& names, const Digests& digests,
                    std::mt19937_64* rng, std::string* error) {
    std::string text;
    int64_t totalSize = 0, totalPosition = 0, totalSum = 0;
    for (const auto& name : names) {
        const FileDigest& digest = digests.at(name);
        struct stat st {};
        if (::fstatat(scratch.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = Errno(scratch.At(name));
            return false;
        }
        if (!S_ISREG(st.st_mode) || st.st_size != digest.size) {
            *error = scratch.At(name) + " changed while the patch was built";
            return false;
        }
        const int64_t offset = st.st_size > 0 ? static_cast<int64_t>((*rng)() % static_cast<uint64_t>(st.st_size)) : 0;
        // As the appliance's line: the position key is the size plus the
        // offset the sample was taken at.
        int64_t position = st.st_size + offset, sum = 0, sampled = 0;
        int rc = ORVABootChecksumSampleAt(scratch.fd(), name.c_str(), &position, &sum, &sampled);
        char cksumLine[ORVA_CKSUM_LINE_MAX + 1];
        char line[ORVA_CKSUM_LINE_MAX + 1];
        std::snprintf(cksumLine, sizeof(cksumLine), "%u %ld %s", digest.crc, static_cast<long>(digest.size),
                      name.c_str());
        const int length = ORVABootChecksumFormat(line, sizeof(line), cksumLine, sampled + position, sum);
        if (rc == ORVA_CKSUM_OK && (length <= 0 || static_cast<size_t>(length) >= sizeof(line))) rc = ORVA_CKSUM_WRITE;
        ORVAChecksumLine fields{};
        if (rc != ORVA_CKSUM_OK || !ORVABootChecksumParseLine(line, &fields)) {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(rc));
            *error = "checksum of " + scratch.At(name) + " failed [" + code + "]";
            return false;
        }
        text += line;
        totalSize += ORVABootChecksumNumber(fields.size);
        totalPosition += ORVABootChecksumNumber(fields.position);
        totalSum += ORVABootChecksumNumber(fields.sum);
    }
    text += std::string("#") + ORVA_CHECKSUM_TRAILER_WORD + " " + std::to_string(totalSize) + " " +
            std::to_string(totalPosition) + " " + std::to_string(totalSum) + "\n";
    return WriteNew(scratch.fd(), scratch.path(), ORVA_CHECKSUM_FILE_NAME, text, error);
}

// Moves the finished folder into place; an existing target is never
// replaced.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST || errno == ENOTEMPTY) {
        *error = "output folder " + to + " exists already";
        return false;
    }
    *error = Errno("cannot move " + from + " to " + to);
    return false;
}

}  // namespace

bool BuildPatch(const BuildOptions& options, std::string* error) {
    // Every input is checked before anything is written.
    VersionRecord version;
    if (!ReadVersionFile(options.versionFile, &version, error)) return false;
    std::set<std::string> images;
    if (!CheckImages(options.imagesDir, &images, error)) return false;
    if (!CheckInputFile("updater", options.updater, error)) return false;
    struct stat st {};
    if (::stat(options.payload.c_str(), &st) != 0) {
        *error = Errno("payload " + options.payload);
        return false;
    }
    if (!CheckOut(options.out, error)) return false;

    ScratchDir scratch;
    if (!scratch.Create(Parent(options.out) + "/." + BaseName(options.out) + ".mkpatch-XXXXXX", error))
        return false;

    // The updater first, while the scratch folder is this user's alone
    // (mkdtemp makes it 0700): strip writes its output there by name. An
    // updater strip cannot take stops the build before the payload is
    // compressed.
    if (options.keepDebug) {
        if (!CopyIn(options.updater, scratch.fd(), scratch.path(), NameOf(PatchPart::kUpdater), 0755, error))
            return false;
    } else if (!StripIn(options.updater, scratch.fd(), scratch.path(), NameOf(PatchPart::kUpdater), error)) {
        return false;
    }

    // A patch folder is as readable as any folder its builder makes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(scratch.fd(), 0777 & ~mask) != 0) {
        *error = Errno(scratch.path());
        return false;
    }

    // The texts come first: a refused set stops the build before the
    // payload is compressed.
    if (!WriteTexts(scratch.fd(), scratch.path(), options.textsDir, error)) return false;

    for (const PatchFile& image : kPatchFiles) {
        if (image.part != PatchPart::kBootImage || images.count(image.name) == 0) continue;
        if (!CopyIn(options.imagesDir + "/" + image.name, scratch.fd(), scratch.path(), image.name, 0644,
                    error)) {
            return false;
        }
    }

    int64_t tarBytes = 0;
    if (!MakePayload(options.payload, scratch.At(NameOf(PatchPart::kPayload)), options.compression, &tarBytes,
                     error)) {
        return false;
    }

    if (Interrupted()) {
        *error = "interrupted";
        return false;
    }
    ExtractSizes sizes;
    sizes.system = (tarBytes + 1023) / 1024;
    if (!WriteNew(scratch.fd(), scratch.path(), NameOf(PatchPart::kVersion), FormatVersion(version, sizes), error))
        return false;

    // checksum.orva has a line for each file of the parts it covers, in the
    // list's order.
    std::vector<std::string> names;
    for (const PatchFile& file : kPatchFiles) {
        if (!CoveredByChecksums(file.part)) continue;
        if (file.part == PatchPart::kBootImage && images.count(file.name) == 0) continue;
        names.push_back(file.name);
    }

    // Each file is read once: for checksum.orva's CRC and, when signed, the
    // manifest's SHA-256 together; the check below takes these digests.
    Digests digests;
    if (options.key != nullptr) {
        if (!DigestCovered(scratch.fd(), scratch.path(), &digests, error)) return false;
    } else {
        DigestWork crcOnly;
        crcOnly.sha256 = false;
        DigestFiles(scratch.fd(), names, crcOnly, &digests);
        for (const auto& name : names) {
            if (!digests.at(name).ok()) {
                *error = scratch.path() + "/" + digests.at(name).error;
                return false;
            }
        }
    }
    if (Interrupted()) {
        *error = "interrupted";
        return false;
    }
    std::mt19937_64 rng(options.seeded ? options.seed : std::random_device{}());
    if (!WriteChecksums(scratch, names, digests, &rng, error)) return false;
    if (options.key != nullptr && !SignPatch(scratch.fd(), scratch.path(), *options.key, version, &digests, error))
        return false;
    if (::fsync(scratch.fd()) != 0) {
        *error = Errno(scratch.path());
        return false;
    }

    // What was written is read back and verified before it is handed out.
    CheckOutcome outcome;
    std::vector<PublicKey> keys;
    if (options.key != nullptr) keys.push_back(PublicKeyOf(*options.key));
    std::string why;
    if (!CheckPatchFolder(scratch.path(), keys, digests, &outcome, &why)) {
        *error = "the patch built does not verify: " + why;
        return false;
    }
    if (Interrupted()) {
        *error = "interrupted";
        return false;
    }
    if (!MoveIntoPlace(scratch.path(), options.out, error)) return false;
    scratch.Keep();
    orva::UniqueFd parent(::open(Parent(options.out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) ::fsync(parent.get());
    return true;
}

}  // namespace mkpatch
