/*
 * Reads a raw disk image through The Sleuth Kit and hands its allocated regular files to a
 * visitor. The signature test works on bytes alone; the walk opens the image, tries each partition
 * label, then walks a file system per allocated partition, or one at offset 0 when no partition
 * gives any. A single walk_state travels through the library's callbacks as their user pointer and
 * also serves the members' reader. It describes only the file being visited, so a member's bytes
 * must be read before the visitor returns.
 */
#include "disk_images.h"

#include "../platform/loaded_library.h"
#include "../portable_map/report.h"

#include <tsk/libtsk.h>

#include <cstring>
#include <string>

// The Sleuth Kit is loaded when the first disk image is met, as libarchive is: it is a large
// C++ library that no other run needs.
namespace {

// The pointer types come from the library's own header through decltype, which names the functions
// without needing them at link time.
struct libtsk {
    decltype(&tsk_img_open_utf8_sing) img_open = nullptr;
    decltype(&tsk_img_close) img_close = nullptr;
    decltype(&tsk_vs_open) vs_open = nullptr;
    decltype(&tsk_vs_close) vs_close = nullptr;
    decltype(&tsk_vs_part_get) vs_part_get = nullptr;
    decltype(&tsk_fs_open_img) fs_open = nullptr;
    decltype(&tsk_fs_close) fs_close = nullptr;
    decltype(&tsk_fs_dir_walk) dir_walk = nullptr;
    decltype(&tsk_fs_file_read) file_read = nullptr;
    decltype(&tsk_error_get) error_get = nullptr;
    decltype(&tsk_error_reset) error_reset = nullptr;
};

// The search runs once and its failure is remembered too, so a later image meets the same error
// without another load. The dereference at the end relies on pm_error not returning.
const libtsk& loaded() {
    static const libtsk* functions = []() -> const libtsk* {
        void* library = pm_load_library(ILEAF2PNM_LIBTSK);
        static libtsk f;
        if (library == nullptr) return nullptr;
        // One missing function refuses the whole library, so callers never test a single pointer.
        bool all = pm_find_function(library, "tsk_img_open_utf8_sing", &f.img_open) &&
                   pm_find_function(library, "tsk_img_close", &f.img_close) &&
                   pm_find_function(library, "tsk_vs_open", &f.vs_open) &&
                   pm_find_function(library, "tsk_vs_close", &f.vs_close) &&
                   pm_find_function(library, "tsk_vs_part_get", &f.vs_part_get) &&
                   pm_find_function(library, "tsk_fs_open_img", &f.fs_open) &&
                   pm_find_function(library, "tsk_fs_close", &f.fs_close) &&
                   pm_find_function(library, "tsk_fs_dir_walk", &f.dir_walk) &&
                   pm_find_function(library, "tsk_fs_file_read", &f.file_read) &&
                   pm_find_function(library, "tsk_error_get", &f.error_get) &&
                   pm_find_function(library, "tsk_error_reset", &f.error_reset);
        return all ? &f : nullptr;
    }();
    if (functions == nullptr)
        pm_error("can't read disk images: " ILEAF2PNM_LIBTSK
                 " (The Sleuth Kit) can't be loaded; on Debian: apt install libtsk19");
    return *functions;
}

// One state serves all partitions of an image. The pointers are borrowed from walk_disk_image and
// its caller; file, offset and size are set afresh for each member.
struct walk_state {
    const libtsk* lib = nullptr;
    const member_visitor* visit = nullptr;
    container_walk* result = nullptr;
    std::string name;   // the image as members' names begin
    std::string prefix; // "/" for a file system alone, "pN/" in a partition
    // Set when the visitor returns false. It tells a wanted stop from a failed walk and keeps
    // further partitions from being opened.
    bool stopped = false;
    // The file being visited.
    TSK_FS_FILE* file = nullptr;
    int64_t offset = 0;
    int64_t size = 0;
};

std::string tsk_reason(const libtsk& lib) {
    const char* why = lib.error_get();
    std::string text = why != nullptr ? why : "unreadable";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Returns the bytes delivered, or 0 at the end and on failure, never a negative count. A file of
// 10000 bytes read with a 4096-byte buffer gives 4096, 4096, 1808, then 0.
long read_file_bytes(void* user, void* buffer, size_t size) {
    auto& state = *static_cast<walk_state*>(user);
    if (state.offset >= state.size) return 0;
    size_t want = static_cast<size_t>(
        std::min<int64_t>(state.size - state.offset, static_cast<int64_t>(size)));
    ssize_t got = state.lib->file_read(state.file, state.offset, static_cast<char*>(buffer), want,
                                       TSK_FS_FILE_READ_FLAG_NONE);
    if (got <= 0) {
        // Cut short there, as a damaged container's member is.
        if (state.result->damage.empty())
            state.result->damage = "its file system can't be read: " + tsk_reason(*state.lib);
        // Moving to the end makes later calls return 0 at once instead of trying the bad spot
        // again.
        state.offset = state.size;
        return 0;
    }
    state.offset += got;
    return static_cast<long>(got);
}

TSK_WALK_RET_ENUM visit_file(TSK_FS_FILE* file, const char* path, void* user) {
    auto& state = *static_cast<walk_state*>(user);
    if (file->name == nullptr || file->meta == nullptr ||
        file->meta->type != TSK_FS_META_TYPE_REG ||
        (file->meta->flags & TSK_FS_META_FLAG_ALLOC) == 0)
        return TSK_WALK_CONT;
    std::string leaf = file->name->name != nullptr ? file->name->name : "";
    if (leaf.empty() || leaf == "." || leaf == "..") return TSK_WALK_CONT;
    // NTFS keeps its own tables as files: $MFT and the others at the top, more in $Extend.
    std::string folder = path != nullptr ? path : "";
    // At the top any name starting with $ is skipped; deeper down, outside $Extend, such a name is
    // still handed out.
    if (TSK_FS_TYPE_ISNTFS(file->fs_info->ftype) &&
        ((folder.empty() && leaf.starts_with('$')) || folder.starts_with("$Extend")))
        return TSK_WALK_CONT;
    container_member member;
    // The folder already ends in a slash: "docs/" and "a.txt" in the second partition give
    // "p2/docs/a.txt", and "disk.img#p2/docs/a.txt" as the name.
    member.inner = state.prefix + folder + leaf;
    member.name = state.name + "#" + member.inner;
    member.container = state.name;
    member.size = static_cast<uint64_t>(std::max<TSK_OFF_T>(file->meta->size, 0));
    // Seconds are widened to 64 bits before the multiplication, which would overflow 32.
    member.modified_ns =
        static_cast<int64_t>(file->meta->mtime) * 1000000000 + file->meta->mtime_nano;
    member.inode = file->meta->addr;
    std::string safe = member_naming_path(member.inner, &member.problem);
    if (!safe.empty()) member.naming = state.name + "/" + safe;
    state.file = file;
    state.offset = 0;
    state.size = file->meta->size;
    // Reading the start leaves state.offset at 0, so the reader still delivers the file from its
    // first byte. A failure here only leaves start_size at 0.
    if (state.size > 0) {
        ssize_t got = state.lib->file_read(file, 0, reinterpret_cast<char*>(member.start),
                                           sizeof member.start, TSK_FS_FILE_READ_FLAG_NONE);
        member.start_size = got > 0 ? static_cast<size_t>(got) : 0;
    }
    member.source = &state;
    member.reader = read_file_bytes;
    ++state.result->members;
    if (!(*state.visit)(member)) {
        state.stopped = true;
        return TSK_WALK_STOP;
    }
    return TSK_WALK_CONT;
}

// Walks one file system's allocated files; false when there is none at offset.
bool walk_file_system(walk_state& state, TSK_IMG_INFO* image, TSK_OFF_T offset) {
    const libtsk& lib = *state.lib;
    TSK_FS_INFO* fs = lib.fs_open(image, offset, TSK_FS_TYPE_DETECT);
    if (fs == nullptr) return false;
    auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
        TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
    // A walk that fails midway is noted as damage, not as a missing file system, since members may
    // already have been handed out.
    if (lib.dir_walk(fs, fs->root_inum, flags, visit_file, &state) != 0 && !state.stopped &&
        state.result->damage.empty())
        state.result->damage = "its file system can't be walked: " + tsk_reason(lib);
    lib.fs_close(fs);
    return true;
}

} // namespace

bool is_disk_image_start(const unsigned char* b, size_t size) {
    // False when the start is too short to hold the signature. Lengths are passed because some
    // signatures contain zero bytes.
    auto at = [&](size_t offset, const char* text, size_t length) {
        return size >= offset + length && std::memcmp(b + offset, text, length) == 0;
    };
    // A match is only a hint; walk_disk_image can still find nothing. The last two lines test each
    // four-byte value in both byte orders.
    return at(510, "\x55\xaa", 2) ||                            // DOS label, FAT, NTFS
           at(512, "EFI PART", 8) || at(4096, "EFI PART", 8) || // GPT, 512 and 4096 sectors
           at(508, "\xda\xbe", 2) ||                            // Sun VTOC
           at(512, "\x57\x45\x56\x82", 4) || at(64, "\x57\x45\x56\x82", 4) || // BSD label
           at(1080, "\x53\xef", 2) ||                                         // ext2, 3 and 4
           at(1024, "H+", 2) || at(1024, "HX", 2) ||                          // HFS+, HFSX
           at(8192 + 1372, "\x54\x19\x01\x00", 4) || at(8192 + 1372, "\x00\x01\x19\x54", 4) ||
           at(65536 + 1372, "\x19\x01\x54\x19", 4) || at(65536 + 1372, "\x19\x54\x01\x19", 4);
}

bool walk_disk_image(const std::string& path, const std::string& name, const member_visitor& visit,
                     container_walk& result) {
    const libtsk& lib = loaded();
    lib.error_reset();
    TSK_IMG_INFO* image = lib.img_open(path.c_str(), TSK_IMG_TYPE_RAW, 0);
    if (image == nullptr) return false;
    walk_state state;
    state.lib = &lib;
    state.visit = &visit;
    state.result = &result;
    state.name = name;
    // True once a file system opens, even if it holds no files.
    bool any = false;
    // Each label tried in turn, GPT first: detecting them all at once leaves the DOS label
    // that a GPT disk's protective MBR also is open, never freed.
    TSK_VS_INFO* volumes = nullptr;
    for (TSK_VS_TYPE_ENUM type :
         {TSK_VS_TYPE_GPT, TSK_VS_TYPE_DOS, TSK_VS_TYPE_SUN, TSK_VS_TYPE_BSD, TSK_VS_TYPE_MAC}) {
        volumes = lib.vs_open(image, 0, type);
        if (volumes != nullptr) break;
        // Clears the failed try's error, so that tsk_reason doesn't report it later for something
        // else.
        lib.error_reset();
    }
    if (volumes != nullptr) {
        int number = 0;
        for (TSK_PNUM_T i = 0; i < volumes->part_count && !state.stopped; ++i) {
            const TSK_VS_PART_INFO* part = lib.vs_part_get(volumes, i);
            if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
            // The number rises before the file system is opened: unallocated entries take none,
            // but a partition without a readable file system does. If the first allocated
            // partition can't be opened, the next is still p2.
            state.prefix = std::string("p").append(std::to_string(++number)).append("/");
            // The start counts blocks: 2048 with blocks of 512 bytes is byte offset 1048576.
            if (walk_file_system(state, image,
                                 static_cast<TSK_OFF_T>(part->start) * volumes->block_size))
                any = true;
        }
        lib.vs_close(volumes);
    }
    // A label whose partitions gave no file system doesn't settle the matter, so the image is
    // tried as one file system from its first byte.
    if (!any && !state.stopped) {
        lib.error_reset();
        state.prefix.assign(1, '/');
        any = walk_file_system(state, image, 0);
    }
    // Closed last, as the volume system and file systems read through it.
    lib.img_close(image);
    return any;
}
