// System log records of the appliance: the first process stores every
// datagram received at "/dev/log" (as "<length>\n<bytes>"); this file reads
// them back and splits them into their parts.
#include <cctype>
#include <string>
#include <vector>

#include "impl.h"
#include "internal.h"

namespace sandbox {
namespace {

// An empty string is not a number, which rejects "<>" and "tag[]".
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "Mmm dd hh:mm:ss " as glibc writes it.
bool IsTimestamp(std::string_view s) {
    // Checks only the length, the first letter and the separator positions, not the field values;
    // a match lets the caller drop exactly 16 bytes.
    return s.size() >= 16 && std::isalpha(static_cast<unsigned char>(s[0])) && s[3] == ' ' && s[6] == ' ' &&
           s[9] == ':' && s[12] == ':' && s[15] == ' ';
}

// "file:line rest" or "file(line): rest".
void SplitSource(LogRecord* r) {
    std::string_view t = r->text;
    size_t end = 0;
    while (end < t.size() && t[end] != ' ' && t[end] != ':' && t[end] != '(') ++end;
    if (end == 0 || end >= t.size()) {
        r->message = r->text;
        return;
    }
    std::string_view file = t.substr(0, end);
    if (t[end] == ':') {
        size_t sp = t.find(' ', end);
        // "note: value" has no digits between ':' and the space, so it stays a plain message.
        if (sp != std::string_view::npos && AllDigits(t.substr(end + 1, sp - end - 1))) {
            r->file = file;
            r->line = std::stoi(std::string(t.substr(end + 1, sp - end - 1)));
            r->message = t.substr(sp + 1);
            return;
        }
    } else if (t[end] == '(') {
        size_t close = t.find("): ", end);
        if (close != std::string_view::npos && AllDigits(t.substr(end + 1, close - end - 1))) {
            r->file = file;
            r->line = std::stoi(std::string(t.substr(end + 1, close - end - 1)));
            r->message = t.substr(close + 3);
            return;
        }
    }
    r->message = r->text;
}

}  // namespace

// The priority takes one to three digits, since gt > 4 rejects more. facility keeps the bits above
// the low three without shifting them and severity keeps the low three, so "<13>" gives facility 8
// and severity 5.
bool Appliance::ParseLogRecord(std::string_view d, LogRecord* out) {
    LogRecord r;
    if (d.size() < 3 || d[0] != '<') return false;
    size_t gt = d.find('>');
    if (gt == std::string_view::npos || !AllDigits(d.substr(1, gt - 1)) || gt > 4) return false;
    int pri = std::stoi(std::string(d.substr(1, gt - 1)));
    r.facility = pri & ~7;
    r.severity = pri & 7;
    d.remove_prefix(gt + 1);
    if (IsTimestamp(d)) d.remove_prefix(16);
    // "tag[pid]: " or "tag: "; a record without the header is all text.
    size_t colon = d.find(": ");
    // The header is taken only if no space comes before the first ": ", so a message that merely
    // contains ": " keeps all of its text.
    if (colon != std::string_view::npos && d.substr(0, colon).find(' ') == std::string_view::npos) {
        std::string_view head = d.substr(0, colon);
        size_t lb = head.find('[');
        // "cron[123]" gives tag "cron" and pid 123; a bracket without digits inside leaves the
        // whole head as the tag.
        if (lb != std::string_view::npos && head.back() == ']' && AllDigits(head.substr(lb + 1, head.size() - lb - 2))) {
            r.tag = head.substr(0, lb);
            r.pid = std::stoi(std::string(head.substr(lb + 1, head.size() - lb - 2)));
        } else {
            r.tag = head;
        }
        d.remove_prefix(colon + 2);
    }
    r.text = d;
    SplitSource(&r);
    *out = std::move(r);
    return true;
}

// The "sync" request comes first so that the datagrams received so far are in the file before it
// is read. A trailing record shorter than its length prefix is cut to the bytes present.
std::vector<LogRecord> Appliance::Syslog() {
    internal::Request(impl_->control_fd, "sync");
    std::string all = ReadFile(internal::kSyslogFile);
    std::vector<LogRecord> records;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) break;
        size_t len = std::stoul(all.substr(pos, nl - pos));
        std::string_view d(all.data() + nl + 1, std::min(len, all.size() - nl - 1));
        LogRecord r;
        if (ParseLogRecord(d, &r)) records.push_back(std::move(r));
        else records.push_back(LogRecord{0, 0, {}, 0, {}, 0, std::string(d), std::string(d)});
        pos = nl + 1 + len;
    }
    return records;
}

}  // namespace sandbox
