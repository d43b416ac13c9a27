/*
 * Builds a run's report as JSON lines and appends them to a file or an open descriptor, and takes
 * the checksums those lines carry. open_run_report sets the descriptor, then start_report_run sets
 * the identity, the random state and the counts, so both come before the first file line.
 * report_line only makes text; write_to_report puts it out and append_to_report also syncs it to
 * disk. Outcomes are counted from the text written, and the counts go into the closing line, which
 * is also kept ready for an interruption. A failed write sets report.lost, and later writes then
 * do nothing. The taps hash bytes as a conversion reads or writes them, and checksum_of_file does
 * the same for a file by name.
 */
#include "run_report.h"

#include "../output_files/commit.h"
#include "../output_files/content_hash.h"
#include "../output_files/target.h"
#include "../platform/system.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>

#ifndef ILEAF2PNM_VERSION
// A build that defines no version still gives valid lines, with "0" in their version field.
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
    case report_outcome::verified:
        return "verified";
    case report_outcome::mismatch:
        return "mismatch";
    case report_outcome::replaced:
        return "replaced";
    case report_outcome::damaged:
        return "damaged";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new enumerator has no name here.
    return "refused";
}

// A position here is also the index into report.counts, and the order in which the last line lists
// its counts. A new outcome has to be added here as well as in outcome_name, or its lines are
// written but not counted.
constexpr report_outcome every_outcome[] = {
    report_outcome::converted,     report_outcome::truncated,         report_outcome::refused,
    report_outcome::not_interleaf, report_outcome::already_converted, report_outcome::clash,
    report_outcome::verified,      report_outcome::mismatch,          report_outcome::replaced,
    report_outcome::damaged};

// The length of the valid UTF-8 sequence at text[at], or 0 where there is none: overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8.
size_t utf8_length(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    // Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
    // and 0xF5 and up would pass U+10FFFF, so all of these get 0.
    size_t length = first < 0x80                     ? 1
                    : first >= 0xC2 && first <= 0xDF ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
    // A sequence cut off by the end of the text is turned away here, before its later bytes are
    // read: E2 82 at the very end wants 3 bytes, has 2 and gives 0.
    if (length <= 1 || at + length > text.size()) return length == 1 ? 1 : 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Four lead bytes allow only part of the usual 0x80 to 0xBF for the second byte. E0 9F BF
    // would spell U+07FF, which fits in two bytes, and ED A0 80 would spell U+D800.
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

bool is_utf8(const std::string& text) {
    // Each valid sequence moves on by 1 to 4 bytes, so the loop ends; an empty text counts as
    // UTF-8.
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A byte that is not part of valid UTF-8 becomes U+FFFD, as decoders replace it: the line
// stays I-JSON, which lone surrogates are not.
void append_json_string(std::string& line, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    line += '"';
    for (size_t at = 0; at < text.size();) {
        size_t run = at;
        while (run < text.size() && plain_json(static_cast<unsigned char>(text[run]))) ++run;
        if (run > at) {
            line.append(text, at, run - at);
            at = run;
            // The run may have reached the end of the text, so the loop's test has to come before
            // text[at] is looked at below.
            continue;
        }
        size_t length = utf8_length(text, at);
        auto c = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            line.append("\xef\xbf\xbd");
            // Only one byte is given up, so that a good character after a broken sequence
            // survives: E2 82 41 becomes two U+FFFD and then A.
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            line.append(1, '\\').append(1, static_cast<char>(c));
        } else if (c == '\n') {
            line.append("\\n");
        } else if (c == '\t') {
            line.append("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            line.append("\\u00").append(1, hex[c >> 4]).append(1, hex[c & 15]);
        } else {
            line.append(text, at, length);
        }
        at += length;
    }
    line += '"';
}

std::string base64_of(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Three bytes make four digits. A last group of 1 or 2 bytes gives one digit more than it has
    // bytes, then = up to four: the single byte FF makes the group FF0000, so the digits 63 and
    // 48, and the text "/w==".
    for (size_t at = 0; at < bytes.size(); at += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        size_t have = std::min<size_t>(3, bytes.size() - at);
        if (have > 1)
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (have > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
        for (size_t i = 0; i < 4; ++i)
            text += i <= have ? digits[(group >> (18 - 6 * i)) & 63] : '=';
    }
    return text;
}

// A line that holds just its opening brace gets no comma before the name. Names go in unescaped,
// so they must need no escaping. Lists and nested objects place their own commas.
void append_field(std::string& line, const char* name) {
    line.append(line.size() > 1 ? ",\"" : "\"").append(name).append("\":");
}

// No value is written as null, so that an unknown size stays distinct from a size of 0.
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

// Entries hold an empty string where there is nothing to tell; this turns it into null on the
// line.
std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Every byte from the descriptor's offset to the end of its file, handed to observer.
bool read_to_end(int fd, void (*observer)(void*, const unsigned char*, size_t), void* user) {
    unsigned char block[65536];
    for (;;) {
        long got = pm_system_read(fd, block, sizeof block);
        if (got == 0) return true;
        // The observer has already had the bytes before the failure, so a sum taken through it
        // covers only part of the file and must be dropped.
        if (got < 0) return false;
        observer(user, block, static_cast<size_t>(got));
    }
}

// The bytes that tell a file's format: the PNG signature's first two, or P and a digit.
constexpr size_t start_kept = 2;

// Adds only what is still lacking, so the start comes out right even when the first block holds a
// single byte.
void keep_start(std::string& start, const unsigned char* bytes, size_t size) {
    if (start.size() < start_kept)
        start.append(reinterpret_cast<const char*>(bytes),
                     std::min(size, start_kept - start.size()));
}

// The observer that tap_input and tap_output install: user must point to a checksum_tap whose sum
// is set. Hash, start and byte count move on together, so they describe the same bytes.
void tapped(void* user, const unsigned char* bytes, size_t size) {
    auto& tap = *static_cast<checksum_tap*>(user);
    sha256_add(*tap.sum, bytes, size);
    keep_start(tap.start, bytes, size);
    tap.bytes += size;
}

} // namespace

std::string report_time_now() {
    using namespace std::chrono;
    char text[25];
    pm_utc_text(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), text);
    return text;
}

// Takes the shape uuid_text gives: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex
// digits elsewhere. Capitals are refused; the version and variant digits may be any hex digit.
bool is_run_identity(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {

// A random UUID (version 4) from 128 bits.
std::string uuid_text(uint64_t high, uint64_t low) {
    // The version goes into bits 12 to 15 of the high half, so the third group starts with 4. The
    // top two bits of the low half become 10, so the fourth group starts with 8, 9, a or b. The
    // other 122 bits stay as drawn.
    high = (high & ~uint64_t{0xf000}) | 0x4000;
    low = (low & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        // Highest byte first, so that the digits read in the order of the two numbers whatever the
        // machine's byte order.
        bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    std::string hex = hex_digits(bytes, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// One step of SplitMix64. The state moves on by an odd constant and the mixing can be undone, so
// one state gives no number twice within 2^64 steps.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// An event's identity: from the run's seed, drawn from the system's randomness once, so that
// a line costs no system call.
std::string next_event(run_report& report) {
    // Each half has its own state, so an identity rests on 128 bits of seed. The states change
    // without a lock: two threads must not make lines for the same report at once.
    uint64_t high = splitmix(report.event_state[0]);
    return uuid_text(high, splitmix(report.event_state[1]));
}

// A name, and where it is not UTF-8 its exact bytes too (as base64, in NAME_bytes).
void append_name(std::string& line, const char* field, const std::optional<std::string>& name,
                 const char* bytes_field) {
    // The readable form shows U+FFFD for each bad byte, so different names can look alike there.
    // For the bytes 61 FF the second field holds "Yf8=", which gives them back exactly.
    append_text(line, field, name);
    if (name && !is_utf8(*name)) {
        append_field(line, bytes_field);
        line.append(1, '"').append(base64_of(*name)).append(1, '"');
    }
}

// A null mime means the format is not known, and puid is then ignored. Both texts go in unescaped,
// so they have to be plain constants.
void append_format(std::string& line, const char* field, const char* mime, const char* puid) {
    append_field(line, field);
    if (mime == nullptr) {
        line.append("null");
        return;
    }
    line.append("{\"mime\":\"").append(mime).append("\",\"puid\":\"").append(puid).append("\"}");
}

// The output formats by their first two bytes: the MIME type, and PRONOM's identifier.
struct known_format {
    const char* start;
    const char* mime;
    const char* puid;
};
// Each start must be exactly two characters, because append_output_format compares it whole with
// the first two bytes kept. In the first entry the hex escape ends before P, which is no hex
// digit.
constexpr known_format output_formats[] = {
    {"\x89P", "image/png", "fmt/13"},
    {"P1", "image/x-portable-bitmap", "x-fmt/164"},
    {"P4", "image/x-portable-bitmap", "fmt/409"},
    {"P2", "image/x-portable-graymap", "fmt/407"},
    {"P5", "image/x-portable-graymap", "fmt/406"},
    {"P3", "image/x-portable-pixmap", "x-fmt/178"},
    {"P6", "image/x-portable-pixmap", "fmt/408"},
};

void append_output_format(std::string& line, const std::string& start) {
    for (const known_format& format : output_formats) {
        if (start.size() >= 2 && start.compare(0, 2, format.start) == 0) {
            append_format(line, "output_format", format.mime, format.puid);
            return;
        }
    }
    append_format(line, "output_format", nullptr, nullptr);
}

void append_program(std::string& line) {
    append_text(line, "program", std::string(pm_program_name));
    append_text(line, "version", std::string(ILEAF2PNM_VERSION));
}

// Leaves the object open: the caller adds its fields and the closing brace with the line end.
// Every call draws a new event identity, so even building a line changes the report.
std::string line_start(run_report& report, const char* record) {
    std::string line = "{";
    append_text(line, "record", std::string(record));
    append_text(line, "run", report.run);
    append_text(line, "event", next_event(report));
    return line;
}

} // namespace

std::string report_line(run_report& report, const report_entry& entry) {
    const ileaf_header_facts& header = entry.header;
    std::string line = line_start(report, "file");
    // An estimate that saves reallocations, not a limit. Names count three times because a byte
    // that is not UTF-8 becomes the three bytes of U+FFFD.
    line.reserve(900 + entry.input.size() * 3 + (entry.output ? entry.output->size() * 3 : 0));
    append_name(line, "input", unless_empty(entry.input), "input_bytes");
    append_number(line, "input_size", entry.input_size);
    append_text(line, "input_sha256", unless_empty(entry.input_sha256));
    // For an input that is no member of a container these fields are left out altogether, not
    // written as null.
    if (entry.member) {
        const report_entry::member_facts& member = *entry.member;
        append_name(line, "container", member.container, "container_bytes");
        append_text(line, "container_sha256", unless_empty(member.container_sha256));
        append_name(line, "member", member.path, "member_bytes");
        append_number(line, "member_size", member.size);
        std::optional<std::string> modified;
        // A time of 0 stands for unknown and gives null. Otherwise nanoseconds become
        // milliseconds: 1500000000 gives 1500.
        if (member.modified_ns != 0) {
            char text[25];
            pm_utc_text(member.modified_ns / 1000000, text);
            modified = text;
        }
        append_text(line, "member_modified", modified);
        if (member.inode) append_number(line, "member_inode", member.inode);
    }
    // Fields of an Interleaf header only: another file's bytes are no width or depth.
    bool interleaf = header.magic;
    append_format(line, "input_format", interleaf ? "image/x-interleaf" : nullptr, "ileaf/1");
    // Widths and heights in the file are signed: a negative one is written as it is.
    for (auto [name, value] :
         {std::pair{"width", header.width}, {"height", header.height}, {"depth", header.depth}}) {
        // Not through append_number: that takes an unsigned value and would write -1 as
        // 18446744073709551615.
        append_field(line, name);
        line.append(interleaf && header.sizes ? std::to_string(value) : "null");
    }
    append_text(line, "byte_order",
                interleaf ? std::optional<std::string>(header.big_endian ? "big" : "little")
                          : std::nullopt);
    append_number(line, "colormap_entries",
                  interleaf && header.read
                      ? std::optional<uint64_t>(static_cast<uint64_t>(header.color_count))
                      : std::nullopt);
    append_text(line, "outcome", std::string(outcome_name(entry.outcome)));
    // Only a comparison has this field. Its list may be empty, which is written as [] and not as
    // null.
    if (entry.outcome == report_outcome::verified || entry.outcome == report_outcome::mismatch) {
        append_field(line, "differs");
        line += '[';
        for (size_t i = 0; i < entry.differs.size(); ++i) {
            if (i > 0) line += ',';
            append_json_string(line, entry.differs[i]);
        }
        line += ']';
    }
    append_name(line, "output", entry.output, "output_bytes");
    append_number(line, "output_size", entry.output_size);
    append_text(line, "output_sha256", unless_empty(entry.output_sha256));
    // Without an output name the format is null, whatever start the entry holds.
    append_output_format(line, entry.output ? entry.output_start : std::string());
    append_field(line, "messages");
    line += '[';
    for (size_t i = 0; i < entry.messages.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, entry.messages[i]);
    }
    line += ']';
    append_program(line);
    // The moment this line is built, which can be earlier than the moment it is written.
    append_text(line, "time", report_time_now());
    return line.append("}\n");
}

namespace {

// The run's last line up to its time, for the end and for an interruption.
std::string run_end_head(run_report& report, std::optional<int> status) {
    std::string line = line_start(report, "run_end");
    append_field(line, "counts");
    line += '{';
    bool first = true;
    for (size_t i = 0; i < report.counts.size(); ++i) {
        // Outcomes that did not occur are left out, so the comma depends on a flag and not on i:
        // counts of 0, 2, 1 and then zeros give {"truncated":2,"refused":1}.
        if (report.counts[i] == 0) continue;
        if (!first) line += ',';
        first = false;
        append_json_string(line, outcome_name(every_outcome[i]));
        line.append(":").append(std::to_string(report.counts[i]));
    }
    line += '}';
    append_field(line, "status");
    line.append(status ? std::to_string(*status) : "null");
    append_program(line);
    append_field(line, "time");
    // Ends just inside the opening quote of the time, which is known only when the line is really
    // written. Whoever completes it adds the time, the closing quote and the signal field.
    return line + '"';
}

// What an interruption writes: the last line with the counts so far.
void arm_interruption(run_report& report) {
    if (!report.run_lines) return;
    // The counts are fixed in the text handed over here, so this has to run again after each write
    // that changes them. The status is null, as an interrupted run has none of its own.
    pm_system_write_on_interrupt(report.fd, report.regular, run_end_head(report, std::nullopt),
                                 "\",\"signal\":\"", "\"}\n");
}

// The file lines' outcomes, counted as they are written.
void count_outcomes(run_report& report, const std::string& lines) {
    // A file name can't imitate this field: inside a JSON string its quotes are written with a
    // backslash, so the search text does not match there. The lines may hold several files at
    // once, and each is counted.
    static const std::string field = ",\"outcome\":\"";
    for (size_t at = lines.find(field); at != std::string::npos; at = lines.find(field, at + 1)) {
        size_t start = at + field.size();
        size_t end = lines.find('"', start);
        for (size_t i = 0; i < std::size(every_outcome); ++i)
            if (lines.compare(start, end - start, outcome_name(every_outcome[i])) == 0)
                ++report.counts[i];
    }
}

} // namespace

void start_report_run(run_report& report, const run_facts& facts) {
    std::random_device seed;
    // Each call of the random device gives 32 bits, so two are joined for 64.
    auto draw = [&seed] { return uint64_t{seed()} << 32 | seed(); };
    report.event_state[0] = draw();
    report.event_state[1] = draw();
    // Sized before the first write: write_to_report takes a list that is not empty as the sign to
    // count outcomes and to prepare the interruption's line.
    report.counts.assign(std::size(every_outcome), 0);
    // With an identity given from outside, the file lines carry it and this run writes no first or
    // last line of its own.
    report.run_lines = facts.given_run.empty();
    if (!report.run_lines) {
        report.run = facts.given_run;
        return;
    }
    uint64_t high = draw();
    report.run = uuid_text(high, draw());
    std::string line = line_start(report, "run_start");
    append_field(line, "command");
    line += '[';
    for (size_t i = 0; i < facts.command.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, facts.command[i]);
    }
    line += ']';
    append_field(line, "options");
    line += '{';
    for (size_t i = 0; i < facts.options.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, facts.options[i].first);
        // The value goes in as it stands, so it must already be JSON: the pair of quiet and true
        // gives "quiet":true, while a text value has to bring its own quotes.
        line.append(":").append(facts.options[i].second);
    }
    line += '}';
    append_text(line, "host", pm_system_host_name());
    append_program(line);
    append_text(line, "time", report_time_now());
    // An interruption from now on finds the first line written and the last one ready.
    pm_system_hold_interrupts(true);
    write_to_report(report, line + "}\n");
    arm_interruption(report);
    pm_system_hold_interrupts(false);
}

bool end_report_run(run_report& report, int status) {
    // With no last line to write, the answer is still whether every earlier write went well.
    if (!report.run_lines || report.lost) return !report.lost;
    std::string line = run_end_head(report, status) + report_time_now() + "\",\"signal\":null}\n";
    // One last line, whenever an interruption comes: this one, or the interruption's.
    pm_system_hold_interrupts(true);
    pm_system_write_on_interrupt(-1, false, "", "", "");
    bool written = append_to_report(report, line);
    pm_system_hold_interrupts(false);
    return written;
}

namespace {

[[noreturn]] void refuse_report(const std::string& name, const std::string& why) {
    pm_error("won't write the report " + pm_quoted(name) + ": " + why);
}

// Whether a file starts as an image does: a portable map, a PNG or an Interleaf image.
bool holds_an_image(int fd) {
    unsigned char start[8];
    size_t have = 0;
    // A read may bring fewer bytes than asked, from a pipe for instance, so it repeats until 8 are
    // there, the input ends or a read fails. The tests below use only the bytes that came.
    for (long got;
         have < sizeof start && (got = pm_system_read(fd, start + have, sizeof start - have)) > 0;)
        have += static_cast<size_t>(got);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bool big_endian;
    // White space must follow the digit, so a text that merely begins with P1 and a letter is not
    // taken for an image. An empty file is none either, and can become a report.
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
        // The name stands for a descriptor that is not open in this process, so it is refused now
        // and not at the first write.
        if (!open_now)
            pm_error("can't open the report " + pm_quoted(name) + ": " + pm_system_reason(EBADF));
        report.fd = given;
        // A descriptor the program was given is not its own to close: close_run_report leaves it
        // open.
        report.owned = false;
    } else {
        // Made as an output folder is: --report converted/report.jsonl on a first run.
        try {
            make_folders(folder_of(name));
        } catch (const pm_exit& stop) {
            pm_error("can't open the report " + pm_quoted(name) + ": " + stop.message);
        }
        // Looked at before it is opened for appending, so that an image named by mistake is
        // refused with its bytes untouched. A name that does not exist yet gives -1 here and goes
        // on.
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
    // Only a regular file has its size compared and its data synced; a pipe or terminal skips
    // both, as does a descriptor whose status can't be had.
    pm_file_status status;
    report.regular =
        pm_system_status_of(report.fd, &status) && status.kind == pm_file_kind::regular;
    if (report.regular) {
        report.identity = status.identity;
        if (report.reader < 0) report.reader = pm_system_open(name.c_str());
    }
    // Only a file opened here by name may need its folder synced.
    report.folder_synced = !report.owned;
}

namespace {

bool report_failed(run_report& report) {
    // Later writes return early once this is set, so the failure is reported a single time. The
    // subject is cleared because the message is about the report, not about the file in hand.
    report.lost = true;
    pm_set_report_subject("");
    pm_report_line("can't write the report '" + report.name + "': " + pm_system_reason(errno));
    return false;
}

} // namespace

bool write_to_report(run_report& report, const std::string& lines) {
    if (report.lost || lines.empty()) return !report.lost;
    pm_file_status status;
    // The last byte is read only when the size is not where our last write ended. If we stopped at
    // 500 and the file now has 620 bytes, something else wrote to it, and a line end goes first if
    // its last line has none.
    bool framed = report.regular && pm_system_status_of(report.fd, &status) &&
                  status.size != report.end && ends_cut(report, status.size);
    if (framed && !pm_system_write_all(report.fd, "\n", 1)) return report_failed(report);
    if (!pm_system_write_all(report.fd, lines.data(), lines.size())) return report_failed(report);
    if (report.regular) {
        // When the size can't be had, 0 makes the next write look at the file's last byte again.
        report.end = pm_system_status_of(report.fd, &status) ? status.size : 0;
    }
    // Counted only after the write succeeded, so that the last line does not count file lines that
    // failed to go out.
    if (!report.counts.empty()) {
        count_outcomes(report, lines);
        arm_interruption(report);
    }
    return true;
}

// Returns true for a regular file only once the data is synced. Empty lines write nothing but
// still sync, which settles what write_to_report left unsynced.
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
    // With both at -1 a second call does nothing.
    report.fd = -1;
    report.reader = -1;
}

// Has to run before a tap is used for another file, or its sum, size and start would run on from
// the last one. The tap's sum must already be set.
void restart_tap(checksum_tap& tap) {
    sha256_restart(*tap.sum);
    tap.bytes = 0;
    tap.start.clear();
}

void tap_input(pm_input& in, checksum_tap& tap) {
    // The input keeps the tap's address, so the tap must stay in place as long as the input is
    // read. Bytes read before this call are not in the sum.
    in.observer = tapped;
    in.observer_user = &tap;
}

void tap_output(pm_output& out, checksum_tap& tap) {
    out.observer = tapped;
    out.observer_user = &tap;
}

bool read_rest_of_input(pm_input& in, uint64_t size) {
    // A conversion may stop before the end of its file, while the checksum must cover all of it.
    // Nothing is left to read once fetched equals the size; a size of 0 counts as unknown, so then
    // the descriptor is read until it gives no more.
    if (in.fd < 0 || in.observer == nullptr || in.at_end || (size > 0 && in.fetched == size))
        return true;
    return read_to_end(in.fd, in.observer, in.observer_user);
}

bool checksum_of_file(const std::string& name, std::string* sha256, uint64_t* size,
                      std::string* fast, std::string* start) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0) return false;
    // Both sums are fed from one pass over the file. Start and byte count are kept here too,
    // because the checksum_tap that also has them exists only when a SHA-256 is asked for.
    struct both_taps {
        std::optional<checksum_tap> sha;
        content_tap content;
        uint64_t bytes = 0;
        std::string start;
    } taps;
    if (sha256 != nullptr) taps.sha.emplace();
    if (fast != nullptr) restart_content_tap(taps.content);
    bool read = read_to_end(
        fd,
        [](void* user, const unsigned char* bytes, size_t count) {
            // The lambda captures nothing, as it must to become the plain function pointer
            // read_to_end takes; its state comes in through user.
            auto& t = *static_cast<both_taps*>(user);
            if (t.sha) tapped(&*t.sha, bytes, count);
            if (t.content.state) content_tap_add(&t.content, bytes, count);
            keep_start(t.start, bytes, count);
            t.bytes += count;
        },
        &taps);
    pm_system_close(fd);
    // Results are set only after the whole file was read, so a failure leaves the caller's values
    // as they were. sha256, fast and start may be null; size may not.
    if (read) {
        if (sha256 != nullptr) *sha256 = sha256_hex(*taps.sha->sum);
        if (fast != nullptr) *fast = content_tap_text(taps.content);
        if (start != nullptr) *start = taps.start;
        *size = taps.bytes;
    }
    return read;
}
