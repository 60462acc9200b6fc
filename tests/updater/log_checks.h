// Checks on what a run logged: lists of messages shown and searched, the
// system log records written since a mark, and the events of the update log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace log_checks {

constexpr const char* kUpdateLog = "/var/log/orvaupdate.log";
constexpr const char* kSuccessLine =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// The messages as "[one] [two] ", for a failure's description.
inline std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "[" + x + "] ";
    return s;
}

inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

inline bool ContainsPrefix(const std::vector<std::string>& v, const std::string& prefix) {
    for (const auto& x : v)
        if (x.starts_with(prefix)) return true;
    return false;
}

inline size_t CountPrefix(const std::vector<std::string>& v, const std::string& prefix) {
    size_t n = 0;
    for (const auto& x : v) n += x.starts_with(prefix) ? 1 : 0;
    return n;
}

// The system log records written since *seen; *seen moves past them.
inline std::vector<sandbox::LogRecord> RecordsSince(sandbox::Appliance& a, size_t* seen) {
    std::vector<sandbox::LogRecord> all = a.Syslog();
    std::vector<sandbox::LogRecord> fresh(all.begin() + static_cast<long>(std::min(*seen, all.size())),
                                          all.end());
    *seen = all.size();
    return fresh;
}

// The messages of the records from file ("": from any file), in order.
inline std::vector<std::string> MessagesOf(const std::vector<sandbox::LogRecord>& records,
                                           const std::string& file = "") {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (file.empty() || r.file == file) out.push_back(r.message);
    return out;
}

// The messages of the system log from file ("": from any file), from record
// mark on, in order.
inline std::vector<std::string> MessagesSince(sandbox::Appliance& a, size_t mark,
                                              const std::string& file = "") {
    std::vector<std::string> out;
    const std::vector<sandbox::LogRecord> all = a.Syslog();
    for (size_t i = mark; i < all.size(); ++i)
        if (file.empty() || all[i].file == file) out.push_back(all[i].message);
    return out;
}

// Events of the update log (the text after the time stamp).
inline std::vector<std::string> UpdateLogEvents(sandbox::Appliance& a) {
    std::vector<std::string> out;
    if (!a.Exists(kUpdateLog)) return out;
    std::istringstream in(a.ReadFile(kUpdateLog));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

}  // namespace log_checks
