// Containers read in place (-z): the members of tar (v7, ustar, pax, GNU), cpio (odc, newc,
// old binary), ISO 9660, zip, 7z and ar files, through gzip, bzip2, xz, zstd, lzip and
// compress, and containers inside them, handed out one at a time with their bytes streamed:
// nothing is extracted, and memory stays what one member's conversion needs.
//
// libarchive reads them; it is loaded when the first container is met, not with the program
// (it brings a dozen libraries whose loading every run would pay). gzip is inflated here
// with zlib, which checks the stream's trailer: libarchive 3.6 does not, and a damaged
// stream would pass for a whole one.
#pragma once

#include "../portable_map/input.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Containers inside containers are opened to this depth, the file named counting as the
// first: a .tar.Z inside an ISO image inside a zip file is three. Deeper ones are said and
// left unopened, so that a file made of nested containers costs what three levels hold.
inline constexpr int most_container_depth = 3;

// Enough of a file's start to know a container by: an ISO 9660 image is known by its first
// volume descriptor 32 KiB in, a disk image holding UFS 2 by its superblock 64 KiB in.
inline constexpr size_t container_start_bytes = 65536 + 1376;

enum class member_kind { file, link, other };

struct container_member {
    std::string name;  // CONTAINER#inner, nested A#b#c: its bytes as they are
    std::string inner; // its path inside its own container, as that names it
    // The path its output is named after: the containers as folders of their own names, then
    // the inner path made safe; empty when it can have none (problem says why).
    std::string naming;
    std::string problem;
    std::string container; // the container that holds it, as the run names it
    member_kind kind = member_kind::file;
    std::optional<uint64_t> size;
    int64_t modified_ns = 0; // 0: not known
    int depth = 1;
    std::optional<uint64_t> inode; // in a disk image: its file system's number for it
    // Its first bytes (fewer where it holds fewer), read ahead: what it is can be known
    // without taking any of them from its stream.
    unsigned char start[4] = {};
    size_t start_size = 0;
    // Its bytes, for open_member: up to size of them into buffer, 0 at its end.
    long (*reader)(void* source, void* buffer, size_t size) = nullptr;
    void* source = nullptr;
};

// Returns false to end the walk. A member's bytes can be read (open_member) only during its
// visit.
using member_visitor = std::function<bool(container_member& member)>;

struct container_walk {
    bool container = false; // the file is a container read here
    // What was wrong with it, where something was ("its gzip stream is cut short", or
    // libarchive's words: "Truncated tar archive"); "" when whole.
    std::string damage;
    uint64_t members = 0; // handed out
};

// Whether this build reads containers (libarchive is there to load where it is built in).
bool containers_built();

// Whether a file starting with these bytes (container_start_bytes of them, or the whole file
// when shorter) is a container, by its content alone.
bool is_container_start(const unsigned char* bytes, size_t size);

// The member's bytes, read as they come out of its container: a member cut short by damage
// ends there, and the damage is the walk's to tell.
pm_input_ptr open_member(container_member& member);

// Walks the members of the container file at path, named name in the members' names, nested
// containers opened in place of their members up to most_container_depth; of a disk image
// (raw, or split as The Sleuth Kit finds the parts), the allocated files of each file system,
// in each partition (pN/, numbered from 1) where it is partitioned. container is false when
// the file is none after all (a boot sector's signature in a file that holds no file
// system). Fatal when the containers can't be read at all here (no libarchive).
container_walk walk_container(const std::string& path, const std::string& name,
                              const member_visitor& visit);

// The path an inner name gives below its container: its parts without . and empty ones,
// a leading / dropped (as tar does); empty, with *problem set, for a .. part or no name.
std::string member_naming_path(const std::string& inner, std::string* problem);
