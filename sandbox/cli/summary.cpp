/*
 * Gathers the after-run facts from an appliance and formats them. BootFiles reads each boot file
 * and stores its PosixCrc, and PrintBootTable joins two such lists by name. VolumeEntries lists a
 * volume's top level with find run inside the appliance, and SystemLogText renders the syslog
 * records.
 */
#include "summary.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

namespace cli {

// The table is filled on first use. Each data byte is fed through it, then the length low byte
// first (no bytes when empty), and the result is inverted.
uint32_t PosixCrc(const std::string& data) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0;
    auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
    for (unsigned char b : data) feed(b);
    for (size_t n = data.size(); n; n >>= 8) feed(static_cast<unsigned char>(n & 0xFF));
    return ~crc;
}

// An unreadable file stays listed with size -1. A failing listing stores its reason in error when
// given and returns what was gathered.
std::vector<FileFacts> BootFiles(sandbox::Appliance& a, int n, std::string* error) {
    std::vector<FileFacts> files;
    try {
        for (const auto& name : a.ListBootFiles(n)) {
            FileFacts f;
            f.name = name;
            try {
                const std::string content = a.ReadBootFile(n, name);
                f.size = static_cast<long long>(content.size());
                f.crc = PosixCrc(content);
            } catch (const std::exception&) {
                f.size = -1;  // a folder or something unreadable
            }
            files.push_back(f);
        }
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return files;
}

std::vector<std::string> VolumeEntries(sandbox::Appliance& a, const std::string& volume,
                                       const std::vector<std::string>& skip) {
    // Each output line is name, type letter and byte size, separated by tabs.
    sandbox::Result r = a.Run({"/usr/bin/find", volume, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\t%y\t%s\n"});
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, type, size;
        std::getline(fields, name, '\t');
        std::getline(fields, type, '\t');
        std::getline(fields, size, '\t');
        if (name == "lost+found" || std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        char buf[512];
        if (type == "d") {
            // One dot per regular file below the folder, so the output length is its file count.
            sandbox::Result c = a.Run({"/usr/bin/find", volume + "/" + name, "-type", "f", "-printf", "."});
            std::snprintf(buf, sizeof buf, "%-32s folder, %zu files", name.c_str(), c.out.size());
        } else {
            std::snprintf(buf, sizeof buf, "%-32s %12s bytes", name.c_str(), size.c_str());
        }
        out.push_back(buf);
    }
    // Lines start with the name, so sorting orders them by name.
    std::sort(out.begin(), out.end());
    return out;
}

void PrintBootTable(FILE* out, const std::vector<FileFacts>& before, const std::vector<FileFacts>& after) {
    // The map joins both lists by name in sorted order; a side missing from one list stays null
    // and shows as "-".
    std::map<std::string, std::pair<const FileFacts*, const FileFacts*>> rows;
    for (const auto& f : before) rows[f.name].first = &f;
    for (const auto& f : after) rows[f.name].second = &f;
    auto cell = [](const FileFacts* f) -> std::string {
        if (!f) return "-";
        if (f->size < 0) return "(folder)";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%lld %u", f->size, f->crc);
        return buf;
    };
    std::fprintf(out, "  %-20s %-26s %-26s\n", "name", "before (size crc)", "after (size crc)");
    for (const auto& [name, pair] : rows) {
        // Any difference in size or CRC marks the row changed; unreadable entries on both sides
        // compare equal.
        const char* mark = !pair.first ? "new" : !pair.second ? "gone" : (*pair.first == *pair.second ? "" : "changed");
        std::fprintf(out, "  %-20s %-26s %-26s %s\n", name.c_str(), cell(pair.first).c_str(),
                     cell(pair.second).c_str(), mark);
    }
}

std::string SystemLogText(sandbox::Appliance& a) {
    static const char* const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    std::string out;
    for (const auto& rec : a.Syslog()) {
        std::string text = rec.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Severities 0 to 7 get their syslog names, any other "?"; trailing newlines were stripped
        // so each record takes one line.
        out += std::string(rec.severity >= 0 && rec.severity < 8 ? names[rec.severity] : "?") + " " + rec.tag + "[" +
               std::to_string(rec.pid) + "]: " + text + "\n";
    }
    return out;
}

}  // namespace cli
