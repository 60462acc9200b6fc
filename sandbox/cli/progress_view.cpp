/*
 * Turns the updater's progress records into text for a person. ParseProgress reads a stage letter
 * and number, and Record takes each new record. On a terminal it redraws one bar line in place
 * through Draw, which Tick also calls when the clock's second changes. Otherwise it prints one
 * line per record. Note and Finish end a drawn bar with a newline first.
 */
#include "progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace cli {

// The record needs a stage letter, a colon, a number and a second colon, so four characters is the
// shortest: "C:42:" gives stage 'C' and value 42. Text after the second colon is ignored, and a
// number strtol cannot read to its end is refused.
bool ParseProgress(const std::string& text, ProgressRecord* out) {
    if (text.size() < 4 || text[1] != ':') return false;
    const size_t second = text.find(':', 2);
    if (second == std::string::npos || second == 2) return false;
    const std::string number = text.substr(2, second - 2);
    char* end = nullptr;
    const long v = std::strtol(number.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') return false;
    out->stage = text[0];
    out->value = static_cast<int>(v);
    return true;
}

const char* StageMeaning(char stage) {
    switch (stage) {
    case 'A': return "preparation";
    case 'P': return "boot partition update";
    case 'C': return "payload staging";
    case 'R': return "finished";
    case 'S': return "finished (-s)";
    default: return "unknown stage";
    }
}

// A failing ioctl, as on a non-terminal, or a zero width both give fallback.
int TerminalColumns(FILE* out, int fallback) {
    struct winsize ws {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return fallback;
}

namespace {

// Minutes and zero-padded seconds: 125.7 gives "2:05".
std::string Clock(double elapsed) {
    const long s = static_cast<long>(elapsed);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

ProgressView::ProgressView(FILE* out, bool terminal, int columns)
    : out_(out), terminal_(terminal), columns_(std::max(columns, 40)) {}

// A record equal to the last one is dropped, so reading the same record again prints nothing.
// Negative values show as failures, and the finished stages 'R' and 'S' show no percent.
void ProgressView::Record(const ProgressRecord& r, double elapsed) {
    if (have_ && r == last_) return;
    have_ = true;
    last_ = r;
    if (terminal_) {
        Draw(elapsed);
        return;
    }
    if (r.value < 0)
        std::fprintf(out_, "progress %7.1fs  %c:%d  %s failed (%d)\n", elapsed, r.stage, r.value,
                     StageMeaning(r.stage), r.value);
    else if (r.stage == 'R' || r.stage == 'S')
        std::fprintf(out_, "progress %7.1fs  %c:%d  %s\n", elapsed, r.stage, r.value, StageMeaning(r.stage));
    else
        std::fprintf(out_, "progress %7.1fs  %c:%d  %s %d%%\n", elapsed, r.stage, r.value, StageMeaning(r.stage),
                     std::min(r.value, 100));
    std::fflush(out_);
}

void ProgressView::Tick(double elapsed) {
    // The clock shows whole seconds: redraw when it moves.
    if (terminal_ && (!drawn_ || static_cast<long>(elapsed) != drawn_second_)) Draw(elapsed);
}

void ProgressView::Draw(double elapsed) {
    std::string line;
    if (!have_) {
        line = " .  starting";
    } else {
        line = std::string(" ") + last_.stage + "  " + StageMeaning(last_.stage);
        line.resize(std::max<size_t>(line.size(), 28), ' ');
        if (last_.value < 0) {
            line += "  failed (" + std::to_string(last_.value) + ")";
        } else {
            const bool done = last_.stage == 'R' || last_.stage == 'S';
            const int pct = done ? 100 : std::min(last_.value, 100);
            // The bar is the width less 50, kept within 10..40: at 80 columns it is 30 cells, and
            // 42% fills 12 of them.
            const int width = std::clamp(columns_ - 50, 10, 40);
            const int full = pct * width / 100;
            line += " [" + std::string(static_cast<size_t>(full), '#') +
                    std::string(static_cast<size_t>(width - full), '.') + "] ";
            char num[8];
            std::snprintf(num, sizeof num, "%3d%%", pct);
            line += num;
        }
    }
    line += "  " + Clock(elapsed);
    // Cut below the width so the line stays on one row and the carriage return with erase-line
    // overwrites it.
    if (static_cast<int>(line.size()) >= columns_) line.resize(static_cast<size_t>(columns_ - 1));
    std::fprintf(out_, "\r\033[K%s", line.c_str());
    std::fflush(out_);
    drawn_ = true;
    drawn_second_ = static_cast<long>(elapsed);
}

void ProgressView::Note(const std::string& text) {
    // Ends the bar's line so the note does not overwrite it; clearing drawn_ makes the next Tick
    // draw a fresh bar below.
    if (terminal_ && drawn_) std::fputs("\n", out_);
    drawn_ = false;
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void ProgressView::Finish() {
    if (terminal_ && drawn_) std::fputs("\n", out_);
    drawn_ = false;
    std::fflush(out_);
}

}  // namespace cli
