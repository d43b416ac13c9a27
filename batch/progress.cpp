/*
 * Words a run's counts, as a summary and as a live line redrawn while the run goes on. Both build
 * on inputs_seen, so their file totals agree except that the live line adds the files passed over.
 * The line's state is set by start_progress, read by each tick and switched off by end_progress,
 * after which ticks draw nothing.
 */
#include "progress.h"

#include "../portable_map/report.h"

#include <cstdio>

namespace {

// A human eye reads no more; a terminal over ssh shouldn't get more.
constexpr auto redraw_interval = std::chrono::milliseconds(100);

std::string counted(uint64_t count, const char* one, const char* many) {
    std::string text = std::to_string(count);
    return text.append(" ").append(count == 1 ? one : many);
}

void add_part(std::string& text, const char* separator, uint64_t count, const char* what) {
    if (count > 0) text.append(separator).append(std::to_string(count)).append(what);
}

} // namespace

uint64_t inputs_seen(const batch_counts& counts) {
    return counts.converted + counts.ended_early + counts.refused + counts.already_converted;
}

// An input that ended early or was refused counts here and in inputs_seen too. Folders and
// containers are not in inputs_seen, so failures can exceed it.
uint64_t failures(const batch_counts& counts) {
    return counts.ended_early + counts.refused + counts.unreadable_folders +
           counts.damaged_containers;
}

// Zero counts are left out, except converted: 3 converted, 1 refused and 2 passed over give "4
// files: 3 converted, 1 refused; 2 other files passed over". What follows a semicolon is not part
// of the leading total.
std::string summary_text(const batch_counts& counts) {
    std::string text = counted(inputs_seen(counts), "file", "files");
    text.append(": ").append(std::to_string(counts.converted)).append(" converted");
    add_part(text, ", ", counts.ended_early, " ended early");
    add_part(text, ", ", counts.refused, " refused");
    add_part(text, ", ", counts.already_converted, " already converted");
    if (counts.passed_over > 0)
        text.append("; ")
            .append(counted(counts.passed_over, "other file", "other files"))
            .append(" passed over");
    if (counts.unreadable_folders > 0)
        text.append("; ")
            .append(counted(counts.unreadable_folders, "folder", "folders"))
            .append(" could not be read");
    if (counts.damaged_containers > 0)
        text.append("; ")
            .append(counted(counts.damaged_containers, "container", "containers"))
            .append(" damaged");
    return text;
}

void start_progress(progress_line& line, bool shown, uint64_t total) {
    line.shown = shown;
    line.total = total;
    line.start = std::chrono::steady_clock::now();
    line.last_drawn = line.start - redraw_interval; // the first file draws it
}

void tick_progress(progress_line& line, const batch_counts& counts) {
    if (!line.shown) return;
    auto now = std::chrono::steady_clock::now();
    // A tick that comes too soon is dropped, not kept for later, so the last counts may never be
    // drawn.
    if (now - line.last_drawn < redraw_interval) return;
    line.last_drawn = now;
    uint64_t done = inputs_seen(counts) + counts.passed_over;
    std::string text = std::to_string(done);
    // The total is shown only while it holds: at 0, or once more files are done than it says, the
    // count stands alone.
    if (line.total > 0 && line.total >= done) text.append("/").append(std::to_string(line.total));
    text.append(" files, ").append(std::to_string(failures(counts))).append(" failed");
    double seconds = std::chrono::duration<double>(now - line.start).count();
    // No rate when the clock has not moved since the start, which would divide by zero. It is the
    // average over the whole run, not the current speed.
    if (seconds > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, ", %.0f files/s", static_cast<double>(done) / seconds);
        text.append(rate);
    }
    pm_live_line(text);
}

void end_progress(progress_line& line) {
    if (line.shown) pm_live_line("");
    line.shown = false;
}
