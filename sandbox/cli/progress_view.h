// The progress of an updater run as people see it: a live bar on a terminal
// (stage letter, its meaning, percent, elapsed time), redrawn in place, or
// one plain line per record when the output is not a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

struct ProgressRecord {
    char stage = 0;
    int value = 0;
    bool operator==(const ProgressRecord&) const = default;
};

// Reads "%c:%d:" from the start of the progress file's text; false when it
// holds no record yet.
bool ParseProgress(const std::string& text, ProgressRecord* out);

// "preparation", "boot partition update", "payload staging", "finished".
const char* StageMeaning(char stage);

class ProgressView {
public:
    ProgressView(FILE* out, bool terminal, int columns = 80);

    // A record seen at elapsed seconds since the start of the run.
    void Record(const ProgressRecord& r, double elapsed);
    // Time passes: the bar's clock is redrawn (nothing on plain output).
    void Tick(double elapsed);
    // A plain note ("killed at ..."), on a line of its own.
    void Note(const std::string& text);
    // Ends the bar's line.
    void Finish();

private:
    void Draw(double elapsed);

    FILE* out_;
    bool terminal_;
    int columns_;
    bool have_ = false;
    bool drawn_ = false;
    long drawn_second_ = -1;
    ProgressRecord last_;
};

// The terminal's width, or fallback when out is not a terminal.
int TerminalColumns(FILE* out, int fallback = 80);

}  // namespace cli
