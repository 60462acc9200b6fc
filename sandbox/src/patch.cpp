// Sample patches: an unpacked patch directory with its "VERSION", boot
// images, the compressed system payload and a "checksum.orva" whose lines
// are computed here independently of the program under test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "impl.h"
#include "internal.h"
#include "internal/scoped.h"
#include "orva_checksum.h"

namespace sandbox {
namespace {

// The POSIX cksum CRC (what "cksum -o 3" prints).
uint32_t PosixCrc(std::string_view data) {
    // Built once, on the first call: each entry is its index shifted into the top byte and run
    // through eight MSB-first shift-and-xor steps with the polynomial, so no bit reflection is
    // used anywhere.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0;
    // Each byte enters at the top of the register, and the table does eight bit steps at once.
    auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
    for (char c : data) feed(static_cast<unsigned char>(c));
    // The length follows the data, lowest byte first, with only as many bytes as it needs: 300
    // (0x12C) feeds 0x2C and then 0x01. Empty data feeds nothing, so crc stays 0 and the result is
    // 4294967295.
    for (uint64_t n = data.size(); n; n >>= 8) feed(static_cast<unsigned char>(n & 0xFF));
    return ~crc;
}

// Picks fallback when value equals the sentinel unset. For example, Or(spec.major, p.major, -1)
// gives the profile's major when spec.major is -1.
template <typename T>
T Or(T value, T fallback, T unset) {
    return value == unset ? fallback : value;
}

}  // namespace

// The fields are crc, size, name, position and sample sum, in the order BuildPatch parses back and
// writes to checksum.orva.
std::string ChecksumLine::Format() const {
    return crc + " " + std::to_string(size) + " " + name + " " + std::to_string(position) + " " +
           std::to_string(sample_sum) + "\n";
}

// O_NOFOLLOW with O_PATH makes fstat describe a symlink itself, not its target, so links reach the
// S_ISLNK branch below.
ChecksumLine Appliance::MakeChecksumLine(std::string_view path, long long offset) {
    ChecksumLine line;
    line.name = std::string(path.substr(path.rfind('/') + 1));
    int fd = impl_->Open(path, O_PATH | O_NOFOLLOW);
    if (fd < 0) internal::FailErrno("open " + std::string(path));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc < 0) internal::FailErrno("stat " + std::string(path));
    auto fixed = [&](long long off, long long sum) {
        line.crc = "0";
        line.size = 0;
        line.position = off;
        line.sample_sum = sum;
        return line;
    };
    // Block devices, character devices and FIFOs get fixed constants, and their content and the
    // offset play no part.
    if (S_ISBLK(st.st_mode)) return fixed(117, 2552);
    if (S_ISCHR(st.st_mode)) return fixed(130, 1814);
    if (S_ISFIFO(st.st_mode)) return fixed(51, 1824);
    // This check runs before the offset check, so an empty file accepts any offset. Only a regular
    // file gets the CRC of empty data; other types get "0".
    if (st.st_size == 0) {
        line.crc = S_ISREG(st.st_mode) ? std::to_string(PosixCrc("")) : "0";
        line.size = 0;
        line.position = 0;
        line.sample_sum = 2767;
        return line;
    }
    if (offset < 0) internal::Fail("negative sample offset");
    long long size = st.st_size;
    // No content is read for a link: size is the length of its target text. With size 10 and
    // offset 3, position is 13 and the sum is 3.
    if (S_ISLNK(st.st_mode)) {
        line.crc = "0";
        line.size = size;
        line.position = size + offset;
        line.sample_sum = offset;
        return line;
    }
    std::string content = ReadFile(path);
    line.crc = std::to_string(PosixCrc(content));
    line.size = size;
    long long off = offset;
    // Keeps the four-byte window inside the file. With size 10 and offset 8, 11 >= 10 moves off to
    // 4, summing bytes 4..7 for position 14. With size 3 and offset 1, off becomes 0 and bytes
    // 0..2 are summed. With offset 2 in size 10, it stays at 2.
    if (off + 3 >= size) off = off > 3 ? off - 4 : (size < 4 ? 0 : size - 4);
    long long sum = 0;
    for (long long i = off; i < off + 4 && i < size; ++i) sum += static_cast<unsigned char>(content[static_cast<size_t>(i)]);
    line.position = size + off;
    line.sample_sum = sum;
    return line;
}

// The directory is removed and recreated first, so nothing from an earlier patch at the same path
// survives.
std::string Appliance::BuildPatch(const PatchSpec& spec, std::vector<ChecksumLine>* lines_out) {
    const Profile& p = impl_->profile;
    const std::string dir = spec.dir;
    Remove(dir);
    MakeDir(dir);
    auto at = [&](std::string_view name) { return dir + "/" + std::string(name); };

    if (spec.write_version) {
        // Each spec field falls back to the profile when empty or -1. The build number falls back
        // to one past the profile's, so the patch reads as newer.
        std::vector<std::pair<std::string, std::string>> kv = {
            {"unique", spec.unique.empty() ? p.unique : spec.unique},
            {"majorversion", std::to_string(Or(spec.major, p.major, -1))},
            {"minorversion", std::to_string(Or(spec.minor, p.minor, -1))},
            {"buildphase", spec.buildphase.empty() ? p.buildphase : spec.buildphase},
            {"buildnumber", std::to_string(Or(spec.buildnumber, p.buildnumber + 1, -1))},
            {"productversion", spec.productversion.empty() ? p.productversion : spec.productversion},
            {"extractsize", std::to_string(spec.extractsize)},
            {"packageextractsize", std::to_string(spec.packageextractsize)},
            {"indexdbextractsize", std::to_string(spec.indexdbextractsize)},
            {"orvahdpackimgextractsize", std::to_string(spec.hdpackimgextractsize)},
        };
        // Extra pairs go after the defaults, and a repeated key is written a second time rather
        // than replacing the first.
        kv.insert(kv.end(), spec.version_extra.begin(), spec.version_extra.end());
        WriteKeyValues(at("VERSION"), kv);
    }

    std::vector<std::string> images;
    // Empty content means the image is neither written nor listed, so it also drops out of the
    // default checksum names.
    auto image = [&](const char* name, const std::string& content) {
        if (content.empty()) return;
        WriteFile(at(name), content);
        images.push_back(name);
    };
    image("zImage", spec.zimage);
    image("rd.gz", spec.rd_gz);
    image("vender", spec.vender);
    image("grub_cksum.orva", spec.grub_cksum);

    if (spec.updater_from_host.empty())
        WriteFile(at("updater"), "#!/bin/sh\necho \"sample updater $*\"\n", 0755);
    else
        WriteFile(at("updater"), internal::HostRead(spec.updater_from_host), 0755);

    if (spec.write_hda1) {
        if (spec.hda1_corrupt) {
            std::string junk;
            for (int i = 0; i < 64; ++i) junk += "this is not an xz archive\n";
            WriteFile(at("hda1.tgz"), junk);
        } else {
            // The payload is staged under the sandbox state directory. The fixed sort, mtime and
            // owners make the archive depend only on the payload files and their modes. -J makes
            // it xz-compressed despite the .tgz name.
            std::string stage = std::string(internal::kStateDir) + "/patch-stage";
            Remove(stage);
            MakeDir(stage);
            for (const auto& f : spec.payload) WriteFile(stage + "/" + f.name, f.content, f.mode);
            Result r = Run({"/bin/tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                            "-cJf", at("hda1.tgz"), "-C", stage, "."});
            // The stage is removed before the exit code is checked, so a failing tar leaves no
            // stage behind.
            Remove(stage);
            if (r.exit_code != 0) internal::Fail("tar hda1.tgz: " + r.err);
        }
        images.push_back("hda1.tgz");
    }
    for (const auto& f : spec.extra_files) WriteFile(at(f.name), f.content, f.mode);

    std::vector<ChecksumLine> lines;
    if (spec.write_checksum) {
        // Lines are made by the checksum code that the updater and mkpatch
        // share; MakeChecksumLine stays the harness's own computation.
        orva::UniqueFd patch(impl_->Open(dir, O_PATH | O_DIRECTORY));
        if (!patch) internal::FailErrno("open " + dir);
        // Seeded by spec.seed, with one draw per non-empty name in list order, so the same spec
        // yields the same offsets.
        std::mt19937 rng(spec.seed);
        const std::vector<std::string>& names = spec.checksum_names.empty() ? images : spec.checksum_names;
        std::string text;
        long long total_size = 0, total_pos = 0, total_sum = 0;
        for (const auto& name : names) {
            struct stat st {};
            // A name that does not exist in the directory gets size 0 and offset 0.
            long long size = ::fstatat(patch.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
            long long offset = size > 0 ? static_cast<long long>(rng() % static_cast<unsigned long long>(size)) : 0;
            char formatted[ORVA_CKSUM_LINE_MAX + 1];
            int rc = ORVABootChecksumLineAt(patch.get(), name.c_str(), offset, formatted, sizeof(formatted));
            // The name goes in as given (tests give names with blanks); the
            // numbers around it are read back.
            ORVAChecksumLine fields{};
            if (rc != ORVA_CKSUM_OK || !ORVABootChecksumParseLine(formatted, &fields))
                internal::Fail("checksum line of " + at(name) + ": result " + std::to_string(rc));
            ChecksumLine line;
            line.crc = fields.crc;
            line.size = ORVABootChecksumNumber(fields.size);
            line.name = name;
            const std::string made = formatted;
            // Skips crc, size and name with their separating blanks. For crc "123", size "45" and
            // name "a b", tail is 3+1+2+1+3+1 = 11, so blanks inside the name cannot shift the two
            // numbers read after it.
            const size_t tail = line.crc.size() + 1 + std::string(fields.size).size() + 1 + name.size() + 1;
            if (made.size() <= tail ||
                std::sscanf(made.c_str() + tail, "%lld %lld", &line.position, &line.sample_sum) != 2)
                internal::Fail("checksum line of " + at(name) + ": " + made);
            // Each knob spoils one field of the named line: the low bit of the CRC, the size plus
            // one, the sample sum plus one, or a position one below the size.
            if (name == spec.bad_crc) line.crc = std::to_string(std::stoull(line.crc) ^ 1u);
            if (name == spec.bad_size) line.size += 1;
            if (name == spec.bad_sample) line.sample_sum += 1;
            if (name == spec.short_position) line.position = line.size - 1;
            // Totals come from the lines as written, corruptions included, so the trailer
            // disagrees with them only when bad_trailer adds one to the sum.
            total_size += line.size;
            total_pos += line.position;
            total_sum += line.sample_sum;
            text += line.Format();
            lines.push_back(line);
        }
        // The blank line goes after the last checksum line and before any trailer.
        if (spec.empty_line) text += "\n";
        if (spec.checksum_trailer)
            text += "#Orvacksum " + std::to_string(total_size) + " " + std::to_string(total_pos) + " " +
                    std::to_string(total_sum + (spec.bad_trailer ? 1 : 0)) + "\n";
        WriteFile(at("checksum.orva"), text);
    }
    if (lines_out) *lines_out = lines;
    return dir;
}

}  // namespace sandbox
