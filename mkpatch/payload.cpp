// The system payload: tar (of a folder) counted on its way into xz, or a tar
// archive checked and handed to xz as it is.
#include "payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "child.h"
#include "interrupt.h"
#include "internal/scoped.h"

namespace mkpatch {
namespace {

bool MakePipe(orva::UniqueFd* readEnd, orva::UniqueFd* writeEnd, std::string* error) {
    int fds[2];
    // O_CLOEXEC keeps both ends from passing across exec into programs started later.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    readEnd->reset(fds[0]);
    writeEnd->reset(fds[1]);
    return true;
}

std::vector<std::string> XzCommand(const Compression& c) {
    // With the defaults {6, 1, 16} this gives xz --compress --stdout -6 --threads=1
    // --block-size=16MiB; a blockMiB of 0 drops the last option.
    std::vector<std::string> command = {"xz", "--compress", "--stdout", "-" + std::to_string(c.level),
                                        "--threads=" + std::to_string(c.threads)};
    if (c.blockMiB > 0) command.push_back("--block-size=" + std::to_string(c.blockMiB) + "MiB");
    return command;
}

// An uncompressed tar carries "ustar" at offset 257 of its first header,
// and tar reads it to its end.
bool IsTar(const std::string& path, int fd, std::string* error) {
    // Five bytes without a terminator. pread leaves the file offset at 0, so FromTar later hands
    // xz the archive from its first byte.
    char magic[5] = {};
    if (::pread(fd, magic, sizeof(magic), 257) != static_cast<ssize_t>(sizeof(magic)) ||
        std::memcmp(magic, "ustar", sizeof(magic)) != 0) {
        *error = "payload " + path + ": neither a folder nor an uncompressed tar archive";
        return false;
    }
    Child list;
    std::string why;
    // tar --list reads the whole archive, so a truncated or damaged one is refused before the
    // output file is created.
    if (!list.Start({"tar", "--list", "--file=" + path}, -1, -1, &why) || !list.Wait(&why)) {
        *error = "payload " + path + ": not a readable tar archive (" + why + ")";
        return false;
    }
    return true;
}

bool FromTar(int in, int out, const Compression& compression,
             std::string* error) {
    Child xz;
    // The archive fd goes straight to xz's input with nothing counted here; MakePayload takes the
    // tar size from stat instead.
    if (!xz.Start(XzCommand(compression), in, out, error)) return false;
    return xz.Wait(error);
}

// tar | count | xz > out.
bool FromFolder(const std::string& source, int out, const Compression& compression, int64_t* tarBytes,
                std::string* error) {
    orva::UniqueFd tarRead, tarWrite, xzRead, xzWrite;
    // Two pipes: tar writes into the first, the loop below reads it and counts the bytes, then
    // writes them into the second, which xz reads.
    if (!MakePipe(&tarRead, &tarWrite, error) || !MakePipe(&xzRead, &xzWrite, error)) return false;

    std::vector<std::string> tarCommand = {"tar", "--create", "--file=-", "--directory=" + source,
                                           "--sort=name", "--numeric-owner"};
    // Only root can give files away: a payload built by anyone else has its
    // files owned by root on the appliance.
    if (::geteuid() != 0) {
        tarCommand.push_back("--owner=0");
        tarCommand.push_back("--group=0");
    }
    tarCommand.push_back(".");

    Child tar, xz;
    if (!tar.Start(tarCommand, -1, tarWrite.get(), error)) return false;
    // The parent's copy of tar's write end must be closed, or reading the first pipe would never
    // see end of file once tar exits.
    tarWrite.reset();
    if (!xz.Start(XzCommand(compression), xzRead.get(), out, error)) return false;
    // With the parent's read end closed, xz holds the only reader, so if xz exits, writes to the
    // pipe fail instead of blocking forever.
    xzRead.reset();

    std::vector<char> buf(1 << 16);
    int64_t total = 0;
    bool pumped = true;
    std::string pumpError;
    for (;;) {
        if (Interrupted()) {
            pumped = false;
            pumpError = "interrupted";
            break;
        }
        ssize_t n = ::read(tarRead.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            pumped = false;
            pumpError = std::string("reading from tar: ") + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        // total is the exact length of the tar stream, which becomes *tarBytes.
        total += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(xzWrite.get(), buf.data() + done, static_cast<size_t>(n - done));
            // A write cut short by a signal is retried unless an interrupt was requested; in that
            // case it falls through to the error branch.
            if (w < 0 && errno == EINTR && !Interrupted()) continue;
            if (w < 0) {
                pumped = false;
                pumpError = std::string("writing to xz: ") + std::strerror(errno);
                break;
            }
            done += w;
        }
        if (!pumped) break;
    }
    // Closing xz's input gives it end of file so it can finish; closing tar's pipe makes a tar
    // still writing fail instead of hang.
    tarRead.reset();
    xzWrite.reset();
    if (Interrupted()) {
        *error = "interrupted";
        return false;  // the children are killed and reaped by their owners
    }
    std::string tarError, xzError;
    // Both children are waited for before any result is chosen, so neither is left unreaped.
    const bool tarOk = tar.Wait(&tarError);
    const bool xzOk = xz.Wait(&xzError);
    // An xz that ends early takes tar down with a broken pipe: its own
    // failure is the one to tell.
    if (!xzOk) {
        *error = "compressing the payload: " + xzError;
        return false;
    }
    if (!tarOk) {
        *error = "payload " + source + ": " + tarError;
        return false;
    }
    // A pump error is reported only when both children exited well.
    if (!pumped) {
        *error = pumpError;
        return false;
    }
    *tarBytes = total;
    return true;
}

}  // namespace

bool MakePayload(const std::string& source, const std::string& out, const Compression& compression,
                 int64_t* tarBytes, std::string* error) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        *error = "payload " + source + ": " + std::strerror(errno);
        return false;
    }
    // tar needs read and search permission on the folder; checking here reports the problem before
    // the output file is created.
    if (S_ISDIR(st.st_mode) && ::access(source.c_str(), R_OK | X_OK) != 0) {
        *error = "payload " + source + ": " + std::strerror(errno);
        return false;
    }
    orva::UniqueFd in;
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) {
            *error = "payload " + source + ": neither a folder nor an uncompressed tar archive";
            return false;
        }
        in.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            *error = "payload " + source + ": " + std::strerror(errno);
            return false;
        }
        // Checked before out is opened, so a rejected archive leaves no output file.
        if (!IsTar(source, in.get(), error)) return false;
    }

    // O_EXCL refuses an existing out and O_NOFOLLOW a symlink there, so nothing already present is
    // overwritten.
    orva::UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!outFd) {
        *error = out + ": " + std::strerror(errno);
        return false;
    }
    bool ok = S_ISDIR(st.st_mode) ? FromFolder(source, outFd.get(), compression, tarBytes, error)
                                  : FromTar(in.get(), outFd.get(), compression, error);
    // A tar given as is unpacks to itself, so its file size is the figure: a 10240-byte archive
    // gives *tarBytes 10240.
    if (ok && !S_ISDIR(st.st_mode)) *tarBytes = st.st_size;
    // The data is flushed to disk before success is reported.
    if (ok && ::fsync(outFd.get()) != 0) {
        *error = out + ": " + std::strerror(errno);
        return false;
    }
    return ok;
}

}  // namespace mkpatch
