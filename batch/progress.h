// What a run over many inputs tells: the counts, the summary line at the end, and the
// progress line redrawn on a terminal while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// --progress, --no-progress, or neither: shown on a terminal.
enum class progress_choice { automatic, shown, hidden };

struct batch_counts {
    uint64_t converted = 0;
    uint64_t ended_early = 0;
    uint64_t refused = 0;
    uint64_t already_converted = 0;
    uint64_t passed_over = 0; // files in walked folders that are no Interleaf images
    uint64_t unreadable_folders = 0;
    uint64_t damaged_containers = 0; // their members before the damage converted
};

uint64_t inputs_seen(const batch_counts& counts);
uint64_t failures(const batch_counts& counts);

// "3000 files: 2950 converted, 30 ended early, 15 refused, 5 already converted; 12 other
// files passed over; 1 folder could not be read". Counts of 0 are left out, but for
// "converted".
std::string summary_text(const batch_counts& counts);

struct progress_line {
    bool shown = false;
    uint64_t total = 0; // files the walk will hand out; 0: not known
    std::chrono::steady_clock::time_point start, last_drawn;
};

void start_progress(progress_line& line, bool shown, uint64_t total);
// Redraws the line, at most about ten times a second.
void tick_progress(progress_line& line, const batch_counts& counts);
void end_progress(progress_line& line);
