// Reports: the one way this program ends early, and its warnings.
//
// A fatal condition is raised as a pm_exit exception, so that a whole conversion can run
// in-process (tests, the fuzz target) and only main() turns it into a message and a status.
#pragma once

#include <string>
#include <vector>

// Exit statuses: 0 only after a complete, correct image was written.
inline constexpr int pm_status_ok = 0;
inline constexpr int pm_status_failure = 1; // input or output failure
inline constexpr int pm_status_usage = 2;   // bad command line

inline constexpr const char* pm_program_name = "ileaf2pnm";

struct pm_exit {
    int status;
    std::string message; // without the program-name prefix; empty: nothing to report
    // The input ended early, and the whole image was written, padded: worth keeping.
    bool ended_early = false;
    // The input holds too little to be padded; a front end may say how to have it padded.
    bool padding_refused = false;
};

// A fatal error's message as the program says it: a refusal to pad names the option that
// pads all the same.
std::string pm_exit_text(const pm_exit& stop);

// Fatal error: the text is reported unchanged (after the program-name prefix).
[[noreturn]] void pm_error(const std::string& message);

// Command-line error: reports the synopsis with a hint to try --help; status 2. Without a
// problem, the problem is too many arguments.
[[noreturn]] void pm_usage(const char* synopsis);
[[noreturn]] void pm_usage(const char* synopsis, const std::string& problem);

// Non-fatal warning on standard error, unless --quiet was given.
void pm_message(const std::string& message);

// Writes "ileaf2pnm: <message>\n" to standard error as one write, so that lines from
// parallel runs sharing a terminal or log do not interleave. While a subject is set, the
// line reads "ileaf2pnm: <subject>: <message>".
void pm_report_line(const std::string& message);

// The line pm_report_line would write for the message, without its line end.
std::string pm_report_text(const std::string& message);

// While set, every line pm_report_line gives, and every line pm_message would give (with
// --quiet too), is also kept here, as printed without its line end: for a run's report.
// Returns where they were kept before.
std::vector<std::string>* pm_capture_report_lines(std::vector<std::string>* lines);

// A line held back instead of written: shown false for a warning that --quiet keeps off the
// terminal (a report still takes it).
struct pm_held_line {
    std::string text;
    bool shown;
};

// While set, on the calling thread only, every line pm_report_line and pm_message give is
// kept here instead, to be written later in its turn: a run converting several files at once
// says each file's lines in the order of the files. Returns where they were kept before.
std::vector<pm_held_line>* pm_hold_report_lines(std::vector<pm_held_line>* lines);

// While on, on the calling thread, pm_message's warnings go nowhere: for a second look at a
// header, whose warnings the conversion gives. Returns what it was.
bool pm_silence_messages(bool on);

// Writes held lines now (and keeps them where lines are captured), and empties the list.
void pm_release_report_lines(std::vector<pm_held_line>& lines);

// True once a report could not be written (standard error closed, or a pipe whose reader
// went away): the run then can't end with status 0, whatever else it did.
bool pm_reports_lost();

// The input that reports are about, in a run over many (printable form); empty: none. Each
// thread has its own, as it has its own captured and held lines.
void pm_set_report_subject(const std::string& subject);
// Whether this thread's lines name their file ahead of the message (a run over many).
bool pm_has_report_subject();

// A line on a terminal that is redrawn in place (progress): "ileaf2pnm: <text>" without a
// line end. Every report first clears it; an empty text clears it.
void pm_live_line(const std::string& text);

// A file name or argument as it may appear inside a one-line message: control characters,
// bytes that are not UTF-8, characters that turn the line's direction and, where the locale
// is not UTF-8, every byte that is not printable ASCII become \xNN, so that a hostile name
// can't break the line or make it say what it doesn't; the rest is shown as it is.
std::string pm_printable(const char* text);
// The same, between single quotes: 'NAME'.
std::string pm_quoted(const std::string& name);

// strerror(), for messages.
std::string pm_system_reason(int error_number);

// Set by --quiet.
extern bool pm_quiet;
