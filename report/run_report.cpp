#include "run_report.h"

#include "../output_files/commit.h"
#include "../output_files/content_hash.h"
#include "../output_files/target.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#ifndef ILEAF2PNM_VERSION
#define ILEAF2PNM_VERSION "0"
#endif

namespace {

const char* outcome_name(report_outcome outcome) {
    switch (outcome) {
    case report_outcome::converted:
        return "converted";
    case report_outcome::truncated:
        return "truncated";
    case report_outcome::refused:
        return "refused";
    case report_outcome::not_interleaf:
        return "not_interleaf";
    case report_outcome::already_converted:
        return "already_converted";
    case report_outcome::clash:
        return "clash";
    }
    return "refused";
}

// The length of the valid UTF-8 sequence at text[at], or 0 where there is none: overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8.
size_t utf8_length(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    size_t length = first < 0x80                     ? 1
                    : first >= 0xC2 && first <= 0xDF ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
    if (length <= 1 || at + length > text.size()) return length == 1 ? 1 : 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    unsigned char second = byte(at + 1);
    if (first == 0xE0 && second < 0xA0) return 0;  // overlong
    if (first == 0xED && second >= 0xA0) return 0; // a surrogate
    if (first == 0xF0 && second < 0x90) return 0;  // overlong
    if (first == 0xF4 && second >= 0x90) return 0; // past U+10FFFF
    return length;
}

// Printable ASCII but the quote and the backslash: copied as it is, a run at a time (nearly
// every name is all of it).
bool plain_json(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

void append_json_string(std::string& line, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    line += '"';
    for (size_t at = 0; at < text.size();) {
        size_t run = at;
        while (run < text.size() && plain_json(static_cast<unsigned char>(text[run]))) ++run;
        if (run > at) {
            line.append(text, at, run - at);
            at = run;
            continue;
        }
        size_t length = utf8_length(text, at);
        auto c = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            line.append("\\udc").append(1, hex[c >> 4]).append(1, hex[c & 15]);
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            line.append(1, '\\').append(1, static_cast<char>(c));
        } else if (c == '\n') {
            line.append("\\n");
        } else if (c == '\t') {
            line.append("\\t");
        } else if (c < 0x20) {
            line.append("\\u00").append(1, hex[c >> 4]).append(1, hex[c & 15]);
        } else {
            line.append(text, at, length);
        }
        at += length;
    }
    line += '"';
}

void append_field(std::string& line, const char* name) {
    line.append(line.size() > 1 ? ",\"" : "\"").append(name).append("\":");
}

void append_number(std::string& line, const char* name, std::optional<uint64_t> value) {
    append_field(line, name);
    line.append(value ? std::to_string(*value) : "null");
}

void append_text(std::string& line, const char* name, const std::optional<std::string>& value) {
    append_field(line, name);
    if (value)
        append_json_string(line, *value);
    else
        line.append("null");
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Every byte from the descriptor's offset to the end of its file, handed to observer.
bool read_to_end(int fd, void (*observer)(void*, const unsigned char*, size_t), void* user) {
    unsigned char block[65536];
    for (;;) {
        long got = pm_system_read(fd, block, sizeof block);
        if (got == 0) return true;
        if (got < 0) return false;
        observer(user, block, static_cast<size_t>(got));
    }
}

void tapped(void* user, const unsigned char* bytes, size_t size) {
    auto& tap = *static_cast<checksum_tap*>(user);
    sha256_add(*tap.sum, bytes, size);
    tap.bytes += size;
}

} // namespace

std::string report_time_now() {
    using namespace std::chrono;
    auto now = floor<milliseconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss<milliseconds> time{now - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string report_line(const report_entry& entry) {
    const ileaf_header_facts& header = entry.header;
    std::string line = "{";
    line.reserve(640 + entry.input.size() * 2 + (entry.output ? entry.output->size() * 2 : 0));
    append_text(line, "input", entry.input);
    append_number(line, "input_size", entry.input_size);
    append_text(line, "input_sha256", unless_empty(entry.input_sha256));
    // Widths and heights in the file are signed: a negative one is written as it is.
    for (auto [name, value] :
         {std::pair{"width", header.width}, {"height", header.height}, {"depth", header.depth}}) {
        append_field(line, name);
        line.append(header.sizes ? std::to_string(value) : "null");
    }
    append_text(line, "byte_order",
                header.magic ? std::optional<std::string>(header.big_endian ? "big" : "little")
                             : std::nullopt);
    append_number(line, "colormap_entries",
                  header.read ? std::optional<uint64_t>(static_cast<uint64_t>(header.color_count))
                              : std::nullopt);
    append_text(line, "outcome", std::string(outcome_name(entry.outcome)));
    append_text(line, "output", entry.output);
    append_number(line, "output_size", entry.output_size);
    append_text(line, "output_sha256", unless_empty(entry.output_sha256));
    append_field(line, "messages");
    line += '[';
    for (size_t i = 0; i < entry.messages.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, entry.messages[i]);
    }
    line += ']';
    append_text(line, "program", std::string(pm_program_name));
    append_text(line, "version", std::string(ILEAF2PNM_VERSION));
    append_text(line, "time", report_time_now());
    return line.append("}\n");
}

namespace {

[[noreturn]] void refuse_report(const std::string& name, const std::string& why) {
    pm_error("won't write the report " + pm_quoted(name) + ": " + why);
}

// Whether a file starts as an image does: a portable map, a PNG or an Interleaf image.
bool holds_an_image(int fd) {
    unsigned char start[8];
    size_t have = 0;
    for (long got;
         have < sizeof start && (got = pm_system_read(fd, start + have, sizeof start - have)) > 0;)
        have += static_cast<size_t>(got);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bool big_endian;
    return (have >= 3 && start[0] == 'P' && start[1] >= '1' && start[1] <= '7' &&
            (start[2] == ' ' || start[2] == '\t' || start[2] == '\n' || start[2] == '\r')) ||
           (have == 8 && std::equal(start, start + 8, png)) ||
           (have >= 4 && is_ileaf_magic(start, &big_endian));
}

// Whether the file's last line is cut (its last byte no line end): ours then start on a line
// of their own, so that no line is glued to a cut one.
bool ends_cut(run_report& report, uint64_t size) {
    if (size == 0 || report.reader < 0) return false;
    char last = '\n';
    return pm_system_seek(report.reader, size - 1) &&
           pm_system_read(report.reader, &last, 1) == 1 && last != '\n';
}

} // namespace

void open_run_report(run_report& report, const std::string& name) {
    report.path = name;
    report.name = pm_printable(name.c_str());
    bool open_now = true;
    int given = name == "-" ? pm_system_descriptor_named("/dev/stdout", &open_now)
                            : descriptor_named(name, &open_now);
    if (name == "-" && given < 0) { // no such names here (Windows): standard output as it is
        given = pm_stdout_fd;
        open_now = true;
    }
    if (given >= 0) {
        if (!open_now)
            pm_error("can't open the report " + pm_quoted(name) + ": " + pm_system_reason(EBADF));
        report.fd = given;
        report.owned = false;
    } else {
        // Made as an output folder is: --report converted/report.jsonl on a first run.
        try {
            make_folders(folder_of(name));
        } catch (const pm_exit& stop) {
            pm_error("can't open the report " + pm_quoted(name) + ": " + stop.message);
        }
        report.reader = pm_system_open(name.c_str());
        if (report.reader >= 0 && holds_an_image(report.reader)) {
            pm_system_close(report.reader);
            report.reader = -1;
            refuse_report(name, "it is an image, not a report");
        }
        report.fd = pm_system_open_append(name);
        if (report.fd < 0)
            pm_error("can't open the report " + pm_quoted(name) + ": " + pm_system_reason(errno));
        report.owned = true;
    }
    pm_file_status status;
    report.regular =
        pm_system_status_of(report.fd, &status) && status.kind == pm_file_kind::regular;
    if (report.regular) {
        report.identity = status.identity;
        if (report.reader < 0) report.reader = pm_system_open(name.c_str());
    }
    report.folder_synced = !report.owned;
}

namespace {

bool report_failed(run_report& report) {
    report.lost = true;
    pm_set_report_subject("");
    pm_report_line("can't write the report '" + report.name + "': " + pm_system_reason(errno));
    return false;
}

} // namespace

bool write_to_report(run_report& report, const std::string& lines) {
    if (report.lost || lines.empty()) return !report.lost;
    pm_file_status status;
    bool framed = report.regular && pm_system_status_of(report.fd, &status) &&
                  status.size != report.end && ends_cut(report, status.size);
    if (framed && !pm_system_write_all(report.fd, "\n", 1)) return report_failed(report);
    if (!pm_system_write_all(report.fd, lines.data(), lines.size())) return report_failed(report);
    if (report.regular) {
        report.end = pm_system_status_of(report.fd, &status) ? status.size : 0;
    }
    return true;
}

bool append_to_report(run_report& report, const std::string& lines) {
    if (!write_to_report(report, lines)) return false;
    bool whole_file_systems;
    if (report.regular &&
        !pm_system_sync_files(&report.fd, &report.identity.device, 1, &whole_file_systems))
        return report_failed(report);
    // A new report's name survives a power cut only once its folder is on disk.
    if (report.regular && !report.folder_synced && !pm_system_sync_folder(folder_of(report.path)))
        return report_failed(report);
    report.folder_synced = true;
    return true;
}

void close_run_report(run_report& report) {
    if (report.fd >= 0 && report.owned) pm_system_close(report.fd);
    if (report.reader >= 0) pm_system_close(report.reader);
    report.fd = -1;
    report.reader = -1;
}

void restart_tap(checksum_tap& tap) {
    sha256_restart(*tap.sum);
    tap.bytes = 0;
}

void tap_input(pm_input& in, checksum_tap& tap) {
    in.observer = tapped;
    in.observer_user = &tap;
}

void tap_output(pm_output& out, checksum_tap& tap) {
    out.observer = tapped;
    out.observer_user = &tap;
}

bool read_rest_of_input(pm_input& in, uint64_t size) {
    if (in.fd < 0 || in.observer == nullptr || in.at_end || (size > 0 && in.fetched == size))
        return true;
    return read_to_end(in.fd, in.observer, in.observer_user);
}

bool checksum_of_file(const std::string& name, std::string* sha256, uint64_t* size,
                      std::string* fast) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0) return false;
    struct both_taps {
        std::optional<checksum_tap> sha;
        content_tap content;
        uint64_t bytes = 0;
    } taps;
    if (sha256 != nullptr) taps.sha.emplace();
    if (fast != nullptr) restart_content_tap(taps.content);
    bool read = read_to_end(
        fd,
        [](void* user, const unsigned char* bytes, size_t count) {
            auto& t = *static_cast<both_taps*>(user);
            if (t.sha) tapped(&*t.sha, bytes, count);
            if (t.content.state) content_tap_add(&t.content, bytes, count);
            t.bytes += count;
        },
        &taps);
    pm_system_close(fd);
    if (read) {
        if (sha256 != nullptr) *sha256 = sha256_hex(*taps.sha->sum);
        if (fast != nullptr) *fast = content_tap_text(taps.content);
        *size = taps.bytes;
    }
    return read;
}
