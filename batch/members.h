// Containers' members (-z) as sources beside the files on disk: the walk that hands them out
// in their container's place, the path each output is named after, and what the record and
// the check know a member by.
#pragma once

#include "../containers/containers.h"
#include "../platform/system.h"
#include "folder_options.h"
#include "walk.h"

#include <cstdint>
#include <functional>
#include <string>

// The container being walked: its status, its name as given and its absolute path.
struct container_context {
    pm_file_status status;
    std::string name, key;
};

// What a walk over the sources tells of each container once its members are handed out.
using container_done = std::function<void(const walk_entry& entry, const container_walk& walk)>;

// Walks the inputs as walk_inputs does; with options.containers, the members of each container
// handed out in its place (each visit over before the next member), then done told.
void walk_sources(const folder_options& options, int count, char* const* inputs,
                  const std::string& excluded, container_context& context,
                  const walk_visitor& visit, const walk_problem& problem,
                  const container_done& done = {});
// The path the entry's output is named after.
const std::string& naming_of(const walk_entry& entry);
// A member's status as the record holds inputs': its size and time, and an identity of its
// own, derived from its container's.
pm_file_status member_status(const container_context& context, const container_member& member);
// The member as the record names it: its container's absolute path, then its inner names.
std::string member_key(const container_context& context, const container_member& member);
// Whether an identity is a member's (member_status), which no file on disk has.
bool is_member_identity(const pm_file_identity& identity);
// Whether the entry is an Interleaf image, by its magic number.
bool is_image_entry(const walk_entry& entry);
uint64_t member_name_hash(const std::string& name);
