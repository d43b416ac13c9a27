#include "report.h"

#include "../platform/system.h"

#include <cstdint>
#include <cstring>

bool pm_quiet = false;

namespace {

thread_local std::string report_subject;
bool reports_lost = false;
thread_local std::vector<std::string>* captured_lines = nullptr;
thread_local std::vector<pm_held_line>* held_lines = nullptr;
thread_local bool messages_silenced = false;
size_t live_line_length = 0; // characters of the live line now on the terminal

void write_error_text(const std::string& text) {
    // A failure leaves nowhere to report to; the status tells instead.
    if (!pm_system_write_all(pm_stderr_fd, text.data(), text.size())) reports_lost = true;
}

// Carriage return, blanks over the old line, carriage return: works on every terminal and
// console, where escape sequences may not.
std::string clearing_live_line() {
    if (live_line_length == 0) return "";
    std::string text(live_line_length + 2, ' ');
    text.front() = '\r';
    text.back() = '\r';
    live_line_length = 0;
    return text;
}

// A line of this thread's: kept where lines are captured, and written unless shown is false
// (a warning under --quiet).
void say_line(const std::string& text, bool shown) {
    if (captured_lines != nullptr) captured_lines->push_back(text);
    if (shown) write_error_text(clearing_live_line().append(text).append("\n"));
}

} // namespace

std::string pm_report_text(const std::string& message) {
    std::string line(pm_program_name);
    line.append(": ");
    if (!report_subject.empty()) line.append(report_subject).append(": ");
    return line.append(message);
}

std::string pm_exit_text(const pm_exit& stop) {
    return stop.padding_refused ? stop.message + "; --pad-truncated pads it anyway" : stop.message;
}

void pm_error(const std::string& message) {
    throw pm_exit{pm_status_failure, message};
}

void pm_usage(const char* synopsis) {
    pm_usage(synopsis, "too many arguments");
}

void pm_usage(const char* synopsis, const std::string& problem) {
    throw pm_exit{pm_status_usage, problem + "; usage: " + pm_program_name + " [OPTION]... " +
                                       synopsis + " (try '" + pm_program_name + " --help')"};
}

void pm_message(const std::string& message) {
    if (messages_silenced) return;
    if (!pm_quiet)
        pm_report_line(message);
    else if (held_lines != nullptr)
        held_lines->push_back({pm_report_text(message), false});
    else if (captured_lines != nullptr)
        captured_lines->push_back(pm_report_text(message));
}

void pm_report_line(const std::string& message) {
    std::string text = pm_report_text(message);
    if (held_lines != nullptr) {
        held_lines->push_back({std::move(text), true});
        return;
    }
    say_line(text, true);
}

std::vector<pm_held_line>* pm_hold_report_lines(std::vector<pm_held_line>* lines) {
    std::vector<pm_held_line>* before = held_lines;
    held_lines = lines;
    return before;
}

bool pm_silence_messages(bool on) {
    bool before = messages_silenced;
    messages_silenced = on;
    return before;
}

void pm_release_report_lines(std::vector<pm_held_line>& lines) {
    for (const pm_held_line& line : lines) say_line(line.text, line.shown);
    lines.clear();
}

std::vector<std::string>* pm_capture_report_lines(std::vector<std::string>* lines) {
    std::vector<std::string>* before = captured_lines;
    captured_lines = lines;
    return before;
}

bool pm_reports_lost() {
    return reports_lost;
}

void pm_set_report_subject(const std::string& subject) {
    report_subject = subject;
}

bool pm_has_report_subject() {
    return !report_subject.empty();
}

void pm_live_line(const std::string& text) {
    std::string line = clearing_live_line();
    if (!text.empty()) {
        size_t before = line.size();
        line.append(pm_program_name).append(": ").append(text);
        live_line_length = line.size() - before;
    }
    if (!line.empty()) write_error_text(line);
}

namespace {

// The length of the UTF-8 sequence at text that a terminal may show as it is: a whole,
// shortest-form sequence of a character that is neither a control (C1) nor one that turns
// or breaks the line around it (bidirectional overrides and isolates, the line and paragraph
// separators), which would make a line say what it doesn't; 0 otherwise.
size_t shown_sequence(const unsigned char* text) {
    unsigned char lead = text[0];
    size_t length = lead >= 0xf0 && lead <= 0xf4   ? 4
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xc2 && lead <= 0xdf ? 2
                                                   : 0;
    if (length == 0) return 0;
    uint32_t code = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80) return 0; // also the string's end
        code = code << 6 | (text[i] & 0x3f);
    }
    bool shortest =
        (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000) || length == 2;
    bool character = code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    bool control = code < 0xa0 || code == 0x200e || code == 0x200f ||
                   (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    return shortest && character && !control ? length : 0;
}

} // namespace

std::string pm_printable(const char* text) {
    static const char hex[] = "0123456789abcdef";
    // Nearly every name is printable ASCII: taken whole, as the loop below would.
    const char* plain = text;
    while (static_cast<unsigned char>(*plain) >= 0x20 && static_cast<unsigned char>(*plain) < 0x7f)
        ++plain;
    if (*plain == '\0') return std::string(text, plain);
    bool utf8 = pm_system_utf8_text();
    std::string out(text, plain);
    for (const char* p = plain; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        size_t shown = utf8 ? shown_sequence(reinterpret_cast<const unsigned char*>(p)) : 0;
        if (shown > 0) {
            out.append(p, shown);
            p += shown - 1;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string pm_quoted(const std::string& name) {
    // Built by appending, which g++ 12's -Wrestrict doesn't misread.
    return std::string("'").append(pm_printable(name.c_str())).append("'");
}

std::string pm_system_reason(int error_number) {
    return std::strerror(error_number);
}
