#include "sample_payload.h"

#include <stdexcept>
#include <string>

namespace cli {

namespace {

// Text that xz can shrink but not to nothing (so that decompression takes
// time in proportion to the size): lines of pseudo-random hex words.
std::string Filler(size_t bytes) {
    std::string out;
    out.reserve(bytes + 128);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    static const char hex[] = "0123456789abcdef";
    while (out.size() < bytes) {
        for (int w = 0; w < 8; ++w) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Few distinct words: a sixteenth of the bits vary.
            uint64_t v = x & 0x0F0F;
            for (int i = 0; i < 6; ++i) out += hex[(v >> (i * 2)) & 0xF];
            out += ' ';
        }
        out += '\n';
    }
    out.resize(bytes);
    return out;
}

}  // namespace

SamplePayload MakeSamplePayload(sandbox::Appliance& a, int megabytes) {
    const std::string stage = "/run/appliance-sandbox/payload";
    const std::string tree = stage + "/tree";
    a.Remove(stage);
    a.MakeDir(tree + "/etc");
    a.MakeDir(tree + "/usr/lib/sample");
    a.WriteFile(tree + "/etc/orva-release", "gxm 7.2\n");
    a.WriteFile(tree + "/usr/lib/sample/filler", Filler(static_cast<size_t>(megabytes) << 20));
    sandbox::RunOptions opts;
    opts.timeout = std::chrono::minutes(10);
    sandbox::Result r = a.Run({"/bin/sh", "-c",
                               "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf \"$1/hda1.tar\" "
                               "-C \"$1/tree\" . && stat -c %s \"$1/hda1.tar\" && xz -0 -T2 \"$1/hda1.tar\"",
                               "sh", stage},
                              opts);
    if (!r.exited || r.exit_code != 0) throw std::runtime_error("building the sample payload: " + r.err);
    SamplePayload p;
    p.extract_kb = (std::stoll(r.out) + 1023) / 1024;
    p.archive = a.ReadFile(stage + "/hda1.tar.xz");
    a.Remove(stage);
    return p;
}

}  // namespace cli
