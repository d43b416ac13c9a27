#include "sources.h"

#include "../portable_map/report.h"
#include "content_hash.h"
#include "target.h"
#include "text_hash.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>

namespace {

// The check's own seed, so that a check never equals the hash of a name.
constexpr uint64_t check_seed = 0x696c656166726563u;
constexpr size_t check_digits = 16;
// Lines taken since the sorted read are searched one by one; past this many they are sorted in.
constexpr size_t most_recent = 4096;

// Every name and path of a record passes through these, on each line written and read: most
// hold nothing to escape and are taken whole.
void append_escaped(std::string& out, std::string_view text) {
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return c == '\\' || c == '\t' || c == '\n'; })) {
        out.append(text);
        return;
    }
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// False for an escape the writer never makes, which only a damaged line holds.
bool unescaped(std::string_view text, std::string* out) {
    if (text.find('\\') == std::string_view::npos) {
        out->assign(text);
        return true;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        char c = text[i];
        if (c == '\\')
            *out += '\\';
        else if (c == 't')
            *out += '\t';
        else if (c == 'n')
            *out += '\n';
        else
            return false;
    }
    return true;
}

void append_hex(std::string& out, uint64_t value) {
    static const char hex[] = "0123456789abcdef";
    char text[check_digits];
    for (size_t i = 0; i < check_digits; ++i)
        text[check_digits - 1 - i] = hex[(value >> (4 * i)) & 15];
    out.append(text, check_digits);
}

void append_number(std::string& out, std::integral auto value) {
    char text[24];
    auto [end, problem] = std::to_chars(text, text + sizeof text, value);
    (void)problem; // 24 digits hold every 64-bit number
    out.append(text, end);
}

void append_identity(std::string& out, const pm_file_identity& identity) {
    append_number(out, identity.device);
    out += ':';
    append_number(out, identity.file);
}

// A line of its fields, the check of its fields first: the fields start after the check's
// digits and a tab, at fields_start, in line.
std::string checked_line(std::string line) {
    constexpr size_t fields_start = check_digits + 1;
    uint64_t check = hash_text(std::string_view(line).substr(fields_start), check_seed);
    std::string digits;
    append_hex(digits, check);
    line.replace(0, check_digits, digits);
    line += '\n';
    return line;
}

// The start of a line whose check checked_line fills in: room for the check, the output's
// name, the input's key and the input's identity.
std::string line_start(const std::string& output, const std::string& input_key,
                       const pm_file_identity& identity, size_t room) {
    std::string line;
    line.reserve(check_digits + output.size() + input_key.size() + room + 64);
    line.append(check_digits, '0');
    line += '\t';
    append_escaped(line, output);
    line += '\t';
    append_escaped(line, input_key);
    line += '\t';
    append_identity(line, identity);
    return line;
}

bool is_checksum_text(const std::string& text) {
    for (const char* prefix : {content_hash_prefix, sha256_prefix}) {
        std::string_view start(prefix);
        if (!text.starts_with(start)) continue;
        size_t digits = text.size() - start.size();
        return (digits == 32 || digits == 64) &&
               std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start.size()), text.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return false;
}

// A whole field of decimal digits (a minus first for a signed one), as std::to_string wrote it.
template <class number> bool parse_number(std::string_view text, number* value) {
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return problem == std::errc{} && end == text.data() + text.size() && !text.starts_with('+');
}

// "claim", or "done" with its five facts, single spaces between them as every version wrote
// them; false for anything else. Every line a record holds is parsed on every read: a stream
// parser cost 2% of a run's instructions over tiny files.
bool parse_facts(std::string_view text, source_facts* facts) {
    if (text == "claim") {
        facts->kind = line_kind::claim;
        return true;
    }
    std::string_view fields[6];
    for (std::string_view& field : fields) {
        size_t space = text.find(' ');
        field = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (field.empty()) return false;
    }
    if (!text.empty() || fields[0] != "done") return false;
    facts->kind = line_kind::done;
    facts->input_sum = fields[3];
    facts->output_sum = fields[5];
    return parse_number(fields[1], &facts->input_size) &&
           parse_number(fields[2], &facts->input_modified_ns) &&
           parse_number(fields[4], &facts->output_size) && is_checksum_text(facts->input_sum) &&
           is_checksum_text(facts->output_sum);
}

// The facts of an entry's line, read again from the file; a claim (nothing vouched for) when
// it can't be.
source_facts facts_of(const source_record& record, const source_entry& entry) {
    source_facts facts;
    facts.kind = line_kind::claim;
    size_t length = static_cast<size_t>(entry.where & 0xffff);
    if (entry.where == 0 || record.fd < 0 || !pm_system_seek(record.fd, entry.where >> 16))
        return facts;
    std::string line(length, '\0');
    size_t have = 0;
    for (long got;
         have < length && (got = pm_system_read(record.fd, line.data() + have, length - have)) > 0;)
        have += static_cast<size_t>(got);
    std::string output, input;
    uint64_t identity = 0;
    if (have != length || !parse_source_line(line, &output, &input, &identity, &facts)) {
        facts = source_facts{};
        facts.kind = line_kind::claim;
    }
    facts.identity_hash = identity;
    return facts;
}

[[noreturn]] void refuse_record(const source_record& record, const std::string& why) {
    pm_error("can't use the record '" + pm_printable(record.name.c_str()) + "': " + why +
             "; nothing converted into its folder");
}

// The key of an output's name as the folder compares names, without a copy where it
// compares them as they are.
uint64_t compared_name_hash(const source_record& record, const std::string& name) {
    return record.folds_case ? hash_text(pm_system_fold_case(name)) : hash_text(name);
}

void sort_entries(source_record& record) {
    record.entries.insert(record.entries.end(), record.recent.begin(), record.recent.end());
    record.recent.clear();
    record.recent_latest.clear();
    // Sorted in place (a stable sort would take a buffer of their size), the latest line
    // first among its equals by its place in the file, and only that one kept.
    std::sort(record.entries.begin(), record.entries.end(),
              [](const source_entry& a, const source_entry& b) {
                  return a.output != b.output ? a.output < b.output : a.where > b.where;
              });
    record.entries.erase(std::unique(record.entries.begin(), record.entries.end(),
                                     [](const source_entry& a, const source_entry& b) {
                                         return a.output == b.output;
                                     }),
                         record.entries.end());
}

bool is_wanted(const source_record& record, uint64_t key) {
    return record.wanted == nullptr || name_filter_holds(*record.wanted, key) ||
           std::binary_search(record.asked.begin(), record.asked.end(), key);
}

// The names of a line this run has just written, which sit between its check and the
// input's identity.
bool parse_own_line(std::string_view line, std::string* output, std::string* input_key) {
    std::string_view fields = line.substr(std::min(line.size(), check_digits + 1));
    size_t first = fields.find('\t'), second = fields.find('\t', first + 1);
    return second != std::string_view::npos && unescaped(fields.substr(0, first), output) &&
           unescaped(fields.substr(first + 1, second - first - 1), input_key);
}

// The whole lines of text, which starts at offset in the record, whose names take(key) is
// true of, into recent; returns the bytes they take. Lines this run has just appended are
// taken from its own text, their check not computed again (own).
template <class take_key>
size_t take_text_lines(source_record& record, std::string_view text, uint64_t offset, bool own,
                       take_key take) {
    size_t start = 0;
    std::string output, input;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        uint64_t identity;
        std::string_view line = text.substr(start, end - start);
        if (!(own ? parse_own_line(line, &output, &input)
                  : parse_source_line(line, &output, &input, &identity)))
            continue;
        if (!take(source_name_key(output))) continue;
        uint64_t length = end - start, at = offset + start;
        uint64_t where = length < 0x10000 && at < (uint64_t{1} << 48) ? at << 16 | length : 0;
        uint64_t key = compared_name_hash(record, output);
        record.recent.push_back({key, hash_text(input), where});
        record.recent_latest[key] = record.recent.size() - 1;
    }
    return start;
}

// The whole lines from offset from to offset to (or to the end, for to 0) whose names take(key)
// is true of, into recent; returns where the whole lines end.
template <class take_key>
uint64_t take_lines(source_record& record, uint64_t from, uint64_t to, take_key take) {
    if (!pm_system_seek(record.fd, from)) refuse_record(record, pm_system_reason(errno));
    std::string pending;
    char block[65536];
    uint64_t read_to = from;
    for (;;) {
        size_t wanted = sizeof block;
        if (to != 0)
            wanted = static_cast<size_t>(std::min<uint64_t>(wanted, to - read_to - pending.size()));
        long got = wanted == 0 ? 0 : pm_system_read(record.fd, block, wanted);
        if (got < 0) refuse_record(record, pm_system_reason(errno));
        if (got == 0) break;
        pending.append(block, static_cast<size_t>(got));
        size_t taken = take_text_lines(record, pending, read_to, false, take);
        read_to += taken;
        pending.erase(0, taken);
    }
    return read_to;
}

// Takes the whole lines appended since the last read.
void read_new_lines(source_record& record) {
    pm_file_status status;
    if (!pm_system_status_of(record.fd, &status)) refuse_record(record, pm_system_reason(errno));
    record.modified_ns = status.modified_ns;
    if (status.size <= record.read_to) return;
    // What is left past the last whole line is a line not ended yet: cut by a crash, or being
    // written by a run of an earlier version. It is read again next time.
    record.read_to =
        take_lines(record, record.read_to, 0, [&](uint64_t key) { return is_wanted(record, key); });
    if (record.recent.size() > most_recent) sort_entries(record);
}

// A name the run did not say it would ask about: its lines up to where the record was read,
// taken now. Rare: a file that came into the tree while the run walked it.
void take_lines_of(source_record& record, uint64_t key) {
    record.asked.insert(std::upper_bound(record.asked.begin(), record.asked.end(), key), key);
    if (record.read_to == 0) return;
    take_lines(record, 0, record.read_to, [&](uint64_t line_key) { return line_key == key; });
    if (record.recent.size() > most_recent) sort_entries(record);
}

// Whether the folder's names fold case: the record's name in capitals leads to the record.
bool folds_case(const source_record& record) {
    if (pm_system_windows_paths()) return true;
    std::string capitals = record.name;
    size_t start = capitals.size() - std::string(source_record_name).size();
    std::transform(capitals.begin() + static_cast<std::ptrdiff_t>(start), capitals.end(),
                   capitals.begin() + static_cast<std::ptrdiff_t>(start), [](char c) {
                       return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                   });
    pm_file_status mine, other;
    return pm_system_status_of(record.fd, &mine) && pm_system_status(capitals, &other) &&
           other.kind == pm_file_kind::regular && other.identity == mine.identity;
}

} // namespace

source_record::~source_record() {
    if (fd >= 0) pm_system_close(fd);
}

void open_source_record(source_record& record, const std::string& folder) {
    record.folder = folder;
    record.name = folder.empty() || folder.back() == '/' ? folder + source_record_name
                                                         : folder + "/" + source_record_name;
    record.entries.clear();
    record.recent.clear();
    record.recent_latest.clear();
    record.read_to = 0;
    record.fd = pm_system_open_record(record.name);
    if (record.fd < 0) {
        if (errno == ELOOP) refuse_record(record, "it is a symbolic link, not a file of ours");
        refuse_record(record, pm_system_reason(errno));
    }
    pm_file_status status;
    if (!pm_system_status_of(record.fd, &status)) refuse_record(record, pm_system_reason(errno));
    if (status.kind != pm_file_kind::regular)
        refuse_record(record, "it is not a regular file, not a file of ours");
    record.identity = status.identity;
    record.device = status.identity.device;
    record.folds_case = folds_case(record);
    lock_source_record(record);
    unlock_source_record(record);
}

void lock_source_record(source_record& record) {
    if (!pm_system_lock(record.fd)) refuse_record(record, pm_system_reason(errno));
    record.locked = true;
    try {
        read_new_lines(record);
    } catch (...) {
        unlock_source_record(record);
        throw;
    }
}

void unlock_source_record(source_record& record) {
    if (!record.locked) return;
    pm_system_unlock(record.fd);
    record.locked = false;
}

bool append_source_lines(source_record& record, const std::string& lines) {
    pm_file_status status;
    if (!pm_system_status_of(record.fd, &status)) return false;
    // Bytes past the last whole line: a line cut short, ended here so that ours starts afresh.
    // The tab makes it a line of no form, also where the cut fell inside an earlier version's
    // line, which has no check.
    bool read_to_end = status.size == record.read_to;
    std::string text = read_to_end ? lines : "\t\n" + lines;
    if (!pm_system_write_all(record.fd, text.data(), text.size())) return false;
    // Where the record ended where it was read to, and ends now where these lines do, they are
    // taken as they were written (reading and checking them again took 7% of a run's
    // instructions over tiny files); else by the next read, like every other run's.
    pm_file_status now;
    if (read_to_end && pm_system_status_of(record.fd, &now) &&
        now.size == status.size + text.size()) {
        record.read_to += take_text_lines(record, text, status.size, true,
                                          [&](uint64_t key) { return is_wanted(record, key); });
        record.modified_ns = now.modified_ns;
        if (record.recent.size() > most_recent) sort_entries(record);
    }
    return true;
}

namespace {

// Whether a relative POSIX path is already in normal form: no empty, . or .. part, no
// separator at either end. Nearly every name a walk hands out is.
bool plainly_relative(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        size_t length = end - start;
        if (length == 0 || (length == 1 && path[start] == '.') ||
            (length == 2 && path[start] == '.' && path[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::string source_key(const std::string& input) {
    // Asked of every input: the working folder, which a run never changes, is asked once.
    static const std::filesystem::path here = [] {
        std::error_code error;
        return std::filesystem::current_path(error);
    }();
    static const std::string here_name = pm_system_name(here.lexically_normal());
    // The common case without std::filesystem's parsing, which costs more than a small
    // file's read: a plain relative name below a plain working folder.
    if (!pm_system_windows_paths() && plainly_relative(input) && here_name.size() > 1 &&
        here_name.back() != '/')
        return here_name + "/" + input;
    std::filesystem::path path = pm_system_path(input);
    if (!path.is_absolute()) path = here / path;
    return pm_system_name(path.lexically_normal());
}

std::string name_as_compared(const source_record& record, const std::string& name) {
    return record.folds_case ? pm_system_fold_case(name) : name;
}

void start_name_filter(name_filter& filter, size_t count) {
    filter.bits.assign(std::max<size_t>(1, (10 * count + 63) / 64), 0);
}

namespace {

// Seven places in the filter from one 64-bit key (double hashing: the key's low half stepped
// by its high half), each scaled to the filter by a multiplication: seven divisions a name
// saved. A filter of 2^32 bits or more (400 million names) divides.
template <class visit> void filter_places(const name_filter& filter, uint64_t key, visit each) {
    uint64_t size = 64 * uint64_t{filter.bits.size()}, step = (key >> 32) | 1;
    for (int i = 0; i < 7; ++i) {
        uint64_t place = key + static_cast<uint64_t>(i) * step;
        each(static_cast<size_t>(size >> 32 == 0 ? ((place & 0xffffffffu) * size) >> 32
                                                 : place % size));
    }
}

} // namespace

void add_to_name_filter(name_filter& filter, uint64_t key) {
    filter_places(filter, key,
                  [&](size_t at) { filter.bits[at / 64] |= uint64_t{1} << (at % 64); });
}

bool name_filter_holds(const name_filter& filter, uint64_t key) {
    bool all = true;
    filter_places(filter, key,
                  [&](size_t at) { all = all && ((filter.bits[at / 64] >> (at % 64)) & 1) != 0; });
    return all;
}

uint64_t source_name_key(const std::string& output) {
    if (pm_system_windows_paths()) {
        size_t last = output.find_last_of("/\\");
        return hash_text(
            pm_system_fold_case(last == std::string::npos ? output : output.substr(last + 1)));
    }
    // Names are bytes, folded letter by letter: the key made as the bytes pass.
    size_t last = output.rfind('/');
    return hash_ascii_folded(
        std::string_view(output).substr(last == std::string::npos ? 0 : last + 1));
}

recorded_source recorded_source_of(source_record& record, const std::string& output,
                                   const std::string& input_key, const pm_file_identity& identity,
                                   source_facts* facts) {
    if (uint64_t wanted_key = source_name_key(output); !is_wanted(record, wanted_key))
        take_lines_of(record, wanted_key);
    uint64_t key = compared_name_hash(record, output);
    const source_entry* found = nullptr;
    if (auto latest = record.recent_latest.find(key); latest != record.recent_latest.end())
        found = &record.recent[latest->second];
    if (found == nullptr) {
        auto it = std::lower_bound(
            record.entries.begin(), record.entries.end(), key,
            [](const source_entry& entry, uint64_t k) { return entry.output < k; });
        if (it == record.entries.end() || it->output != key) return recorded_source::none;
        found = &*it;
    }
    bool same_path = found->input == hash_text(input_key);
    if (facts == nullptr && same_path) return recorded_source::same;
    source_facts read = facts_of(record, *found);
    read.record_modified_ns = record.modified_ns;
    if (facts != nullptr) *facts = read;
    if (same_path) return recorded_source::same;
    bool same_file = read.identity_hash != 0 && read.identity_hash == identity_hash_of(identity);
    return same_file ? recorded_source::same : recorded_source::other;
}

uint64_t identity_hash_of(const pm_file_identity& identity) {
    std::string text;
    append_identity(text, identity);
    return hash_text(text);
}

std::string source_line(const source_record&, const std::string& output,
                        const std::string& input_key, const pm_file_identity& identity) {
    std::string line = line_start(output, input_key, identity, 8);
    line += "\tclaim";
    return checked_line(std::move(line));
}

std::string done_line(const std::string& output, const std::string& input_key,
                      const pm_file_identity& identity, const source_facts& facts) {
    std::string line =
        line_start(output, input_key, identity, facts.input_sum.size() + facts.output_sum.size());
    line += "\tdone ";
    append_number(line, facts.input_size);
    line += ' ';
    append_number(line, facts.input_modified_ns);
    line += ' ';
    line += facts.input_sum;
    line += ' ';
    append_number(line, facts.output_size);
    line += ' ';
    line += facts.output_sum;
    return checked_line(std::move(line));
}

bool parse_source_line(std::string_view line, std::string* output, std::string* input_key,
                       uint64_t* identity_hash, source_facts* facts) {
    *identity_hash = 0;
    if (facts != nullptr) *facts = source_facts{};
    size_t tabs = static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
    if (tabs == 1) {
        // 1.5.0's line: name and absolute path. Every piece of a cut line of ours that holds
        // one tab starts with the check, and has no absolute path after it.
        size_t tab = line.find('\t');
        return unescaped(line.substr(0, tab), output) &&
               unescaped(line.substr(tab + 1), input_key) && is_absolute_path(*input_key);
    }
    if ((tabs != 3 && tabs != 4) || line.size() < check_digits + 1 || line[check_digits] != '\t')
        return false;
    std::string_view fields = line.substr(check_digits + 1);
    std::string check;
    append_hex(check, hash_text(fields, check_seed));
    if (check != line.substr(0, check_digits)) return false;
    size_t first = fields.find('\t'), second = fields.find('\t', first + 1);
    size_t third = fields.find('\t', second + 1); // npos in 1.10.0's lines
    *identity_hash = hash_text(fields.substr(second + 1, third - second - 1));
    source_facts unwanted;
    if (third != std::string_view::npos &&
        !parse_facts(fields.substr(third + 1), facts != nullptr ? facts : &unwanted))
        return false;
    return unescaped(fields.substr(0, first), output) &&
           unescaped(fields.substr(first + 1, second - first - 1), input_key);
}
