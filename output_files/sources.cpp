#include "sources.h"

#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "target.h"
#include "text_hash.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

std::string escaped(const std::string& text) {
    std::string out;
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
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

void take_line(source_record& record, const std::string& line) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return; // a line cut by a crash before its sync: never used
    record.sources.emplace_back(hash_text(unescaped(line.substr(0, tab))),
                                hash_text(unescaped(line.substr(tab + 1))));
}

} // namespace

source_record::~source_record() {
    if (fd >= 0) pm_system_close(fd);
}

void open_source_record(source_record& record, const std::string& folder) {
    record.name = folder.empty() || folder.back() == '/' ? folder + source_record_name
                                                         : folder + "/" + source_record_name;
    record.sources.clear();
    int in = pm_system_open(record.name.c_str());
    if (in >= 0) {
        std::string pending;
        char block[65536];
        for (long got; (got = pm_system_read(in, block, sizeof block)) > 0;) {
            pending.append(block, static_cast<size_t>(got));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1)
                take_line(record, pending.substr(start, end - start));
            pending.erase(0, start);
        }
        pm_system_close(in);
        // Sorted by output, the last line for each first among its equals.
        std::reverse(record.sources.begin(), record.sources.end());
        std::stable_sort(record.sources.begin(), record.sources.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    record.fd = pm_system_open_append(record.name.c_str());
    if (record.fd < 0) pm_error(write_problem(record.name, errno));
}

std::string source_key(const std::string& input) {
    std::filesystem::path path = pm_system_path(input);
    if (!path.is_absolute()) {
        // Asked of every input: the working folder, which a run never changes, is asked once.
        static const std::filesystem::path here = [] {
            std::error_code error;
            return std::filesystem::current_path(error);
        }();
        path = here / path;
    }
    return pm_system_name(path.lexically_normal());
}

recorded_source recorded_source_of(const source_record& record, const std::string& output,
                                   const std::string& input_key) {
    uint64_t key = hash_text(output);
    auto it = std::lower_bound(record.sources.begin(), record.sources.end(), key,
                               [](const auto& entry, uint64_t k) { return entry.first < k; });
    if (it == record.sources.end() || it->first != key) return recorded_source::none;
    return it->second == hash_text(input_key) ? recorded_source::same : recorded_source::other;
}

std::string source_line(const std::string& output, const std::string& input_key) {
    return escaped(output) + "\t" + escaped(input_key) + "\n";
}
