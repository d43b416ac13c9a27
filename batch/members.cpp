#include "members.h"

#include "../output_files/sources.h"
#include "run_state.h"

#include "../containers/containers.h"
#include "../converter/ileaf_header.h"
#include "../platform/system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace {

// The status of the file named, when it is a container to open: a regular file that is no
// Interleaf image and starts as a container does.
bool is_container_file(const walk_entry& entry, pm_file_status* status) {
    if (entry.in_output_folder || entry.name == "-") return false;
    if (!pm_system_status(entry.name, status) || status->kind != pm_file_kind::regular)
        return false;
    int fd = pm_system_open(entry.name.c_str());
    if (fd < 0) return false;
    std::string start(container_start_bytes, '\0');
    size_t have = 0;
    while (have < start.size()) {
        long got = pm_system_read(fd, start.data() + have, start.size() - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    pm_system_close(fd);
    auto* bytes = reinterpret_cast<const unsigned char*>(start.data());
    bool big_endian;
    if (have >= 4 && is_ileaf_magic(bytes, &big_endian)) return false;
    return is_container_start(bytes, have);
}

// By the bytes read ahead: its stream is left untaken, for the checksums' taps.
bool starts_as_image(const container_member& member) {
    bool big_endian;
    return member.start_size == 4 && is_ileaf_magic(member.start, &big_endian);
}

uint64_t mixed(uint64_t h, uint64_t value) {
    h ^= value + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccd;
    return h ^ (h >> 33);
}

} // namespace

void walk_sources(batch_run& run, const walk_visitor& visit, const walk_problem& problem,
                  const container_done& done) {
    walk_sources(run.options, run.count, run.inputs, run.names.output_folder, run.names.container,
                 visit, problem, done);
}

const std::string& naming_of(const walk_entry& entry) {
    return entry.member != nullptr ? entry.member->naming : entry.name;
}

pm_file_status member_status(const container_context& context, const container_member& member) {
    pm_file_status status;
    const pm_file_status& container = context.status;
    status.kind = pm_file_kind::regular;
    status.size = member.size.value_or(0);
    status.modified_ns = member.modified_ns;
    // Its own identity: its container's file and its name in it, never that of a file on disk
    // (the top bit). A container replaced by a copy changes it, and as its members' checksums
    // can't be taken again from a record's path, they are converted again; a container
    // touched or appended to does not, its members known by their own size and time.
    uint64_t h = mixed(container.identity.file, std::hash<std::string>{}(member.name));
    status.identity = {container.identity.device, h | uint64_t{1} << 63};
    return status;
}

bool is_member_identity(const pm_file_identity& identity) {
    return identity.file >> 63 != 0;
}

std::string member_key(const container_context& context, const container_member& member) {
    return context.key + member.name.substr(context.name.size());
}

void walk_sources(const folder_options& options, int count, char* const* inputs,
                  const std::string& excluded, container_context& context,
                  const walk_visitor& visit, const walk_problem& problem,
                  const container_done& done) {
    walk_inputs(
        count, inputs, options.recursive, excluded,
        [&](const walk_entry& entry) {
            pm_file_status status;
            if (!options.containers || !is_container_file(entry, &status)) return visit(entry);
            context.status = status;
            context.name = entry.name;
            context.key = source_key(entry.name);
            bool go_on = true;
            container_walk walked =
                walk_container(entry.name, entry.name, [&](container_member& member) {
                    walk_entry inside{member.name, true, false, &member};
                    go_on = visit(inside);
                    return go_on;
                });
            // A boot sector's signature in a file that holds no file system after all.
            if (!walked.container) return visit(entry);
            if (done) done(entry, walked);
            return go_on;
        },
        problem);
}

namespace {

// What members read whole may hold at once, and one of them at most: a worker converts each
// while the container is read on, and a larger member is streamed on the run's thread. To
// PNG only: 280 images of 1 GB in a tar take 1.9 s so on 15 threads against 17.3 s streamed,
// but to PNM, whose conversion costs less than the copy, 1.24 s against 0.77 s (AMD EPYC).
constexpr uint64_t member_bytes_budget = 64 << 20;
constexpr uint64_t most_member_bytes = 16 << 20;

} // namespace

void give_back_member_bytes(batch_run& run, file_visit& visit) {
    if (visit.member_bytes.empty()) return;
    run.pool.member_bytes -= visit.member_bytes.size();
    auto& spares = run.pool.spare_member_buffers;
    if (spares.size() < 2 * static_cast<size_t>(std::max(1, run.options.jobs)) + 2)
        spares.push_back(std::move(visit.member_bytes));
}

pm_input_ptr open_member_input(batch_run& run, file_visit& visit) {
    container_member& member = *visit.entry.member;
    pm_input_ptr in = open_member(member);
    // Only where converting costs more than reading the member whole: PNG's compression.
    if (!run.options.conversion.png) return in;
    if (run.pool.wanted_workers == 0 && run.pool.workers.threads.empty()) return in;
    if (!member.size || *member.size > most_member_bytes || !starts_as_image(member)) return in;
    if (run.pool.member_bytes + *member.size > member_bytes_budget) settle_visits(run, true);
    std::vector<unsigned char>& bytes = visit.member_bytes;
    auto& spares = run.pool.spare_member_buffers;
    if (!spares.empty()) {
        bytes = std::move(spares.back());
        spares.pop_back();
    }
    bytes.resize(static_cast<size_t>(*member.size));
    size_t got = pm_read(*in, bytes.data(), bytes.size());
    bytes.resize(got);
    // What a member holds past its size (a damaged one) is not read: its stream ends here.
    run.pool.member_bytes += bytes.size();
    // Read through a function, not as memory: the checksums' taps see the bytes as they are
    // taken from a source, which memory is not.
    visit.member_bytes_given = 0;
    return pm_open_reader(
        [](void* user, void* buffer, size_t size) -> long {
            auto& held = *static_cast<file_visit*>(user);
            size_t n = std::min(size, held.member_bytes.size() - held.member_bytes_given);
            if (n > 0) std::memcpy(buffer, held.member_bytes.data() + held.member_bytes_given, n);
            held.member_bytes_given += n;
            return static_cast<long>(n);
        },
        &visit, member.name.c_str());
}

bool is_image_entry(const walk_entry& entry) {
    if (entry.member == nullptr) {
        int fd = pm_system_open(entry.name.c_str());
        if (fd < 0) return false;
        bool image = starts_with_magic(fd);
        pm_system_close(fd);
        return image;
    }
    return entry.member->kind == member_kind::file && starts_as_image(*entry.member);
}

uint64_t member_name_hash(const std::string& name) {
    return mixed(0x6c62272e07bb0142, std::hash<std::string>{}(name));
}
