/*
 * Walks a container file and hands its members to a visitor, their bytes pulled through a chain of
 * streams. The first bytes choose the route: gzip is inflated here by ISA-L or zlib, other
 * compressions and the archive formats go to libarchive, disk images to a walker of their own. A
 * container found inside another becomes a new level drawing its bytes from the level around it,
 * so reading the inner one moves the outer one forward. Levels share one damage string, in which
 * the first entry stays. A member's bytes must be taken during its visit, because the reading
 * state is reset for the next.
 */
#include "containers.h"
#include "disk_images.h"

#include "../platform/fast_paths.h"
#include "../platform/loaded_library.h"
#include "../platform/system.h"
#include "../portable_map/report.h"

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

#include "../platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The libarchive functions used here, as pointers filled in by loaded(). Their types come from
// archive.h through decltype, so a call through a pointer is checked like a direct one. A function
// added here also needs its line in loaded(), or it stays null.
struct libarchive {
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_read_support_filter_all) filter_all = nullptr;
    decltype(&archive_read_support_format_tar) format_tar = nullptr;
    decltype(&archive_read_support_format_gnutar) format_gnutar = nullptr;
    decltype(&archive_read_support_format_cpio) format_cpio = nullptr;
    decltype(&archive_read_support_format_iso9660) format_iso9660 = nullptr;
    decltype(&archive_read_support_format_zip_streamable) format_zip_streamable = nullptr;
    decltype(&archive_read_support_format_zip_seekable) format_zip_seekable = nullptr;
    decltype(&archive_read_support_format_7zip) format_7zip = nullptr;
    decltype(&archive_read_support_format_ar) format_ar = nullptr;
    decltype(&archive_read_support_format_raw) format_raw = nullptr;
    decltype(&archive_read_set_callback_data) set_callback_data = nullptr;
    decltype(&archive_read_set_read_callback) set_read_callback = nullptr;
    decltype(&archive_read_set_skip_callback) set_skip_callback = nullptr;
    decltype(&archive_read_set_seek_callback) set_seek_callback = nullptr;
    decltype(&archive_read_open1) open1 = nullptr;
    decltype(&archive_read_next_header) next_header = nullptr;
    decltype(&archive_read_data_block) read_data_block = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_format) format = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_size) entry_size = nullptr;
    decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&archive_entry_mtime) entry_mtime = nullptr;
    decltype(&archive_entry_mtime_nsec) entry_mtime_nsec = nullptr;
    decltype(&archive_entry_mtime_is_set) entry_mtime_is_set = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
};

// Interrupted calls are retried; -1 with errno on a failure.
long read_at(int fd, void* buffer, size_t size, uint64_t offset) {
    // pread leaves the descriptor's own position alone, so looking at a file's start doesn't
    // disturb whoever reads it by offset. A short count is passed on as it is: callers that need
    // more must loop.
    ssize_t got;
    do {
        got = pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

// Loads libarchive on the first call and keeps the result, failure included, for the life of the
// process. The local static makes that first call safe to race. Callers get a reference without a
// check, which relies on pm_error not returning.
const libarchive& loaded() {
    static const libarchive* functions = []() -> const libarchive* {
        void* library = pm_load_library(ILEAF2PNM_LIBARCHIVE);
        static libarchive f;
        if (library == nullptr) return nullptr;
        // All or nothing: one function not found makes the whole library count as absent, so no
        // caller has to test a single pointer.
        bool all =
            pm_find_function(library, "archive_read_new", &f.read_new) &&
            pm_find_function(library, "archive_read_free", &f.read_free) &&
            pm_find_function(library, "archive_read_support_filter_all", &f.filter_all) &&
            pm_find_function(library, "archive_read_support_format_tar", &f.format_tar) &&
            pm_find_function(library, "archive_read_support_format_gnutar", &f.format_gnutar) &&
            pm_find_function(library, "archive_read_support_format_cpio", &f.format_cpio) &&
            pm_find_function(library, "archive_read_support_format_iso9660", &f.format_iso9660) &&
            pm_find_function(library, "archive_read_support_format_zip_streamable",
                             &f.format_zip_streamable) &&
            pm_find_function(library, "archive_read_support_format_zip_seekable",
                             &f.format_zip_seekable) &&
            pm_find_function(library, "archive_read_support_format_7zip", &f.format_7zip) &&
            pm_find_function(library, "archive_read_support_format_ar", &f.format_ar) &&
            pm_find_function(library, "archive_read_support_format_raw", &f.format_raw) &&
            pm_find_function(library, "archive_read_set_callback_data", &f.set_callback_data) &&
            pm_find_function(library, "archive_read_set_read_callback", &f.set_read_callback) &&
            pm_find_function(library, "archive_read_set_skip_callback", &f.set_skip_callback) &&
            pm_find_function(library, "archive_read_set_seek_callback", &f.set_seek_callback) &&
            pm_find_function(library, "archive_read_open1", &f.open1) &&
            pm_find_function(library, "archive_read_next_header", &f.next_header) &&
            pm_find_function(library, "archive_read_data_block", &f.read_data_block) &&
            pm_find_function(library, "archive_error_string", &f.error_string) &&
            pm_find_function(library, "archive_format", &f.format) &&
            pm_find_function(library, "archive_entry_pathname", &f.entry_pathname) &&
            pm_find_function(library, "archive_entry_size", &f.entry_size) &&
            pm_find_function(library, "archive_entry_size_is_set", &f.entry_size_is_set) &&
            pm_find_function(library, "archive_entry_mtime", &f.entry_mtime) &&
            pm_find_function(library, "archive_entry_mtime_nsec", &f.entry_mtime_nsec) &&
            pm_find_function(library, "archive_entry_mtime_is_set", &f.entry_mtime_is_set) &&
            pm_find_function(library, "archive_entry_filetype", &f.entry_filetype) &&
            pm_find_function(library, "archive_entry_hardlink", &f.entry_hardlink);
        return all ? &f : nullptr;
    }();
    if (functions == nullptr)
        pm_error("can't read containers: " ILEAF2PNM_LIBARCHIVE
                 " (libarchive) can't be loaded; on Debian: apt install libarchive13");
    return *functions;
}

// The first damage met is the one told: what follows it is its consequence.
void tell_damage(std::string* damage, const std::string& what) {
    if (damage->empty()) *damage = what;
}

// error_string may give null when libarchive has recorded no message, so the caller brings words
// of its own for that case.
std::string archive_reason(const libarchive& lib, archive* reader, const char* otherwise) {
    const char* why = lib.error_string(reader);
    return why != nullptr ? why : otherwise;
}

// What a container's first bytes say it is. gzip stands apart from filter, the other compressions,
// because gzip is inflated here while libarchive undoes the rest; seven_zip stands apart from the
// archives because it can't be read from a stream.
enum class start_kind { none, gzip, filter, tar, cpio, iso9660, zip, seven_zip, ar };

// Whether text stands at offset. The length is passed, not measured, because some magics hold a
// NUL; a start too short to reach the end of the text is simply no match.
bool at(const unsigned char* bytes, size_t size, size_t offset, const char* text, size_t length) {
    return size >= offset + length && std::memcmp(bytes + offset, text, length) == 0;
}

// A v7 tar header has no magic: its checksum (octal, at 148) is the sum of its bytes with
// the checksum's own eight counted as spaces.
bool is_v7_tar_header(const unsigned char* bytes, size_t size) {
    // A first byte of 0 is an empty name, as in the zero blocks that end a tar file, and is no
    // header.
    if (size < 512 || bytes[0] == 0) return false;
    uint64_t recorded = 0;
    // Leading spaces are skipped, then octal digits are taken up to the field's end. At most eight
    // digits fit, so recorded can't overflow.
    size_t i = 148;
    while (i < 156 && bytes[i] == ' ') ++i;
    size_t digits = 0;
    for (; i < 156 && bytes[i] >= '0' && bytes[i] <= '7'; ++i, ++digits)
        recorded = recorded * 8 + (bytes[i] - '0');
    // The digits must be there and must end at the field's end, a NUL or a space; other text at
    // this place means no tar header.
    if (digits == 0 || (i < 156 && bytes[i] != 0 && bytes[i] != ' ')) return false;
    uint64_t sum = 0;
    // For example, a block holding nothing but the name "a" (97) outside its checksum field sums
    // to 97 + 8 * 32 = 353, so the field must read 541 in octal.
    for (size_t j = 0; j < 512; ++j) sum += j >= 148 && j < 156 ? ' ' : bytes[j];
    return sum == recorded;
}

// Knows a container by its first bytes, none when nothing fits. Magics at offset 0 are tried
// first; tar and ISO 9660, whose marks lie further in, come last and need a start long enough to
// reach them.
start_kind kind_of_start(const unsigned char* b, size_t size) {
    if (at(b, size, 0, "\x1f\x8b", 2)) return start_kind::gzip;
    // The literal is in two pieces because a hex escape takes every hex digit after it: written as
    // one, the 7 would join the escape. For bzip2 the three letters alone are too common in text,
    // so the block size digit, 1 to 9, must follow.
    if (at(b, size, 0, "\x1f\x9d", 2) ||
        at(b, size, 0,
           "\xfd"
           "7zXZ\0",
           6) ||
        at(b, size, 0, "\x28\xb5\x2f\xfd", 4) || at(b, size, 0, "LZIP", 4) ||
        (at(b, size, 0, "BZh", 3) && size > 3 && b[3] >= '1' && b[3] <= '9'))
        return start_kind::filter;
    // The second signature is the end record, which is all that a zip file without members holds.
    if (at(b, size, 0, "PK\x03\x04", 4) || at(b, size, 0, "PK\x05\x06", 4)) return start_kind::zip;
    if (at(b, size, 0, "7z\xbc\xaf\x27\x1c", 6)) return start_kind::seven_zip;
    if (at(b, size, 0, "!<arch>\n", 8)) return start_kind::ar;
    // Three ASCII forms, then the old binary magic in both byte orders, since that header is
    // written in the byte order of its machine.
    if (at(b, size, 0, "070707", 6) || at(b, size, 0, "070701", 6) || at(b, size, 0, "070702", 6) ||
        at(b, size, 0, "\xc7\x71", 2) || at(b, size, 0, "\x71\xc7", 2))
        return start_kind::cpio;
    if (at(b, size, 257, "ustar", 5) || is_v7_tar_header(b, size)) return start_kind::tar;
    // Split for the same reason as above: C is a hex digit and would be taken into the escape. A
    // start shorter than 32774 bytes can't match.
    if (at(b, size, 32768,
           "\x01"
           "CD001",
           6))
        return start_kind::iso9660;
    return start_kind::none;
}

// Where a container's bytes come from: a file read at offsets (so that zip's directory and
// 7z's header at the end can be sought), or a stream read forward once (a member of the
// container around it, or what gzip inflates), whose first bytes were read ahead to know it.
struct stream {
    // When this is 0 or more the bytes come from the file at offset; otherwise they come from
    // next, which must then be set.
    int fd = -1;
    uint64_t offset = 0;
    uint64_t file_size = 0;
    std::function<long(void*, size_t)> next; // a stream's: >0 bytes, 0 at the end
    std::vector<unsigned char> ahead;        // read to know it, given out first
    size_t ahead_given = 0;
};

// Up to size of the bytes read ahead not given out yet; 0 once they all are.
size_t take_ahead(const std::vector<unsigned char>& ahead, size_t* given, void* buffer,
                  size_t size) {
    // The inner min keeps the subtraction from wrapping below zero should given ever stand past
    // the end.
    size_t n = std::min(size, ahead.size() - std::min(*given, ahead.size()));
    if (n == 0) return 0;
    std::memcpy(buffer, ahead.data() + *given, n);
    *given += n;
    return n;
}

// One read from whichever source the stream has. Bytes read ahead are given alone, never topped up
// from the source, so a result shorter than size doesn't mean the end; only 0 does. A negative
// result leaves the reason in errno when the source is a file.
long read_stream(stream& from, void* buffer, size_t size) {
    if (size_t n = take_ahead(from.ahead, &from.ahead_given, buffer, size))
        return static_cast<long>(n);
    if (from.fd >= 0) {
        long got = read_at(from.fd, buffer, size, from.offset);
        // The offset moves only by what was really read, so a failed read leaves the place
        // unchanged.
        if (got > 0) from.offset += static_cast<uint64_t>(got);
        return got;
    }
    return from.next(buffer, size);
}

// Fills the read-ahead of a stream with its first bytes, as many as it has of them.
void read_ahead(stream& from, size_t want) {
    // Calls next directly, not read_stream, which would hand back the very buffer being filled
    // here. It is meant for a stream not read from yet, with ahead_given still 0.
    from.ahead.resize(want);
    size_t have = 0;
    while (have < want) {
        long got = from.next(from.ahead.data() + have, want - have);
        // An end and a failure both stop the filling; what came before is kept and the buffer is
        // cut to it.
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    from.ahead.resize(have);
}

// ISA-L's inflate, twice as fast as zlib's (a 1 GB .tar.gz: 1.2 s against 2.5 s, AMD EPYC),
// loaded where the system has it; zlib's otherwise, and always with ILEAF2PNM_USUAL_PATH.
struct libisal {
    decltype(&isal_inflate_init) init = nullptr;
    decltype(&isal_inflate_reset) reset = nullptr;
    decltype(&isal_inflate) inflate = nullptr;
};

// Null means that zlib is to be used: the usual path is forced, the library is absent, or one of
// its functions is. The answer is worked out once and kept.
const libisal* isal_loaded() {
    static const libisal* functions = []() -> const libisal* {
        if (pm_usual_path_forced()) return nullptr;
        void* library = pm_load_library(ILEAF2PNM_LIBISAL);
        static libisal f;
        if (library == nullptr || !pm_find_function(library, "isal_inflate_init", &f.init) ||
            !pm_find_function(library, "isal_inflate_reset", &f.reset) ||
            !pm_find_function(library, "isal_inflate", &f.inflate))
            return nullptr;
        return &f;
    }();
    return functions;
}

// gzip inflated here, members one after another as gzip -d takes them; each one's trailer
// (its CRC) checked.
struct gunzip {
    // The compressed bytes come from this stream, which must outlive the object, as must the
    // string that damage points to.
    stream* from = nullptr;
    std::string* damage = nullptr;
    std::vector<unsigned char> input = std::vector<unsigned char>(256 * 1024);
    // The part of input not inflated yet: avail_in bytes from next_in. Both are set by
    // refill_gunzip and moved on by inflate_some.
    const unsigned char* next_in = nullptr;
    size_t avail_in = 0;
    // Set at the end, after damage, or when no further gzip member follows; from then on
    // read_gunzip gives 0.
    bool ended = false;
    // Chosen once for each gunzip, so one stream is never split between the two inflaters, whose
    // states can't be exchanged.
    const libisal* isal = isal_loaded();
    std::unique_ptr<inflate_state> isal_state;
    z_stream z{};
    bool z_started = false;
    // Only the zlib state needs ending, and only when inflateInit2 has succeeded.
    ~gunzip() {
        if (z_started) inflateEnd(&z);
    }
};

enum class inflated { more, member_end, failed };

// Inflates into [out, out + size): *made bytes made, and whether a gzip member ended there.
inflated inflate_some(gunzip& g, unsigned char* out, size_t size, size_t* made, std::string* why) {
    // Both libraries count the room in 32 bits, so a larger request is cut to 1 GiB; the caller
    // learns the true amount from made.
    auto room = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    if (g.isal != nullptr) {
        // The state is made at the first use, so a stream that goes through zlib never pays for
        // it.
        if (!g.isal_state) {
            g.isal_state = std::make_unique<inflate_state>();
            g.isal->init(g.isal_state.get());
            g.isal_state->crc_flag = ISAL_GZIP;
        }
        inflate_state& state = *g.isal_state;
        // The cast only fits the libraries' field types; the input is not written to.
        state.next_in = const_cast<uint8_t*>(g.next_in);
        state.avail_in = static_cast<uint32_t>(g.avail_in);
        state.next_out = out;
        state.avail_out = room;
        int result = g.isal->inflate(&state);
        *made = room - state.avail_out;
        // What was not consumed goes back into g before the result is looked at, so that after a
        // member's end the next member starts at the right byte.
        g.next_in = state.next_in;
        g.avail_in = state.avail_in;
        if (result < 0) {
            *why = result == ISAL_INCORRECT_CHECKSUM ? "incorrect data check"
                                                     : "invalid compressed data";
            return inflated::failed;
        }
        // The member is finished and its trailer checked. The state is made ready for a following
        // member at once, with the gzip wrapper asked for again.
        if (state.block_state == ISAL_BLOCK_FINISH) {
            g.isal->reset(&state);
            state.crc_flag = ISAL_GZIP;
            return inflated::member_end;
        }
        return inflated::more;
    }
    if (!g.z_started) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
        // CRC, where the plain value would expect a zlib stream.
        if (inflateInit2(&g.z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
        g.z_started = true;
    }
    g.z.next_in = const_cast<Bytef*>(g.next_in);
    g.z.avail_in = static_cast<uInt>(g.avail_in);
    g.z.next_out = out;
    g.z.avail_out = room;
    int result = inflate(&g.z, Z_NO_FLUSH);
    *made = room - g.z.avail_out;
    g.next_in = g.z.next_in;
    g.avail_in = g.z.avail_in;
    if (result == Z_STREAM_END) {
        inflateReset(&g.z);
        return inflated::member_end;
    }
    // Z_BUF_ERROR only says that no progress was possible with the input and room given; the next
    // call, with more of either, can go on.
    if (result != Z_OK && result != Z_BUF_ERROR) {
        *why = g.z.msg != nullptr ? g.z.msg : "inflate failed";
        return inflated::failed;
    }
    return inflated::more;
}

// More input, false at its end.
bool refill_gunzip(gunzip& g) {
    // Overwrites input from its start, so it may be called only when avail_in is 0. A read failure
    // counts as the end, and the stream is then told as cut short if a member was still open.
    long got = read_stream(*g.from, g.input.data(), g.input.size());
    if (got <= 0) return false;
    g.next_in = g.input.data();
    g.avail_in = static_cast<size_t>(got);
    return true;
}

// Gives inflated bytes as soon as there are some, so a result shorter than size is usual, and 0
// means the end. Damage is never returned: it is told through g.damage, and the stream then ends
// like a whole one.
long read_gunzip(gunzip& g, void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t given = 0;
    // A round may make nothing, for example when the input so far held only a header, so it goes
    // round again; returning 0 then would look like the end.
    while (!g.ended && given == 0) {
        if (g.avail_in == 0 && !refill_gunzip(g)) {
            tell_damage(g.damage, "its gzip stream is cut short");
            g.ended = true;
            break;
        }
        size_t made = 0;
        std::string why;
        inflated state = inflate_some(g, out, size, &made, &why);
        // Counted before the result is examined, so bytes made before the damage still reach the
        // reader.
        given += made;
        if (state == inflated::failed) {
            tell_damage(g.damage, "its gzip stream is damaged: " + why);
            g.ended = true;
        } else if (state == inflated::member_end) {
            // Another member may follow; zeros after the last (a tape's padding) are no damage,
            // nor is what gzip would call trailing garbage.
            while (true) {
                while (g.avail_in > 0 && *g.next_in == 0) {
                    ++g.next_in;
                    --g.avail_in;
                }
                if (g.avail_in > 0 || !refill_gunzip(g)) break;
            }
            if (g.avail_in == 1) { // the next member's magic across two reads
                // Saved first, because the byte may lie anywhere in input and the read below may
                // overwrite it. With the 0x1f as the last byte of one read and the 0x8b as the
                // first of the next, the two end up side by side at input[0] and input[1].
                unsigned char first = *g.next_in;
                long got = read_stream(*g.from, g.input.data() + 1, g.input.size() - 1);
                g.input[0] = first;
                g.next_in = g.input.data();
                g.avail_in = 1 + static_cast<size_t>(std::max(got, 0L));
            }
            // Fewer than two bytes or another magic means no further member: the stream ends here
            // without damage being told.
            if (g.avail_in < 2 || g.next_in[0] != 0x1f || g.next_in[1] != 0x8b) g.ended = true;
        }
    }
    return static_cast<long>(given);
}

// A file's gzip stream inflated on a thread of its own, a few blocks ahead of its reader, so
// that the container's parsing and its members' conversions go on meanwhile (a 1 GB .tar.gz:
// 2.6 s to PNM against 3.2 s inflated in turn, AMD EPYC). Where no thread can start, the
// reader inflates in turn.
struct inflated_ahead {
    // Four blocks of 1 MiB are also the most memory held in buffers: a new one is made only when
    // none is spare and fewer than four are waiting.
    static constexpr size_t block = 1 << 20;
    static constexpr size_t most_blocks = 4;
    gunzip g;
    std::string damage; // the thread's, told by the reader once the blocks are all taken
    // Guards blocks, spare, done and stop. The gunzip and damage belong to the thread until done
    // is seen under the lock.
    std::mutex lock;
    std::condition_variable filled, taken;
    std::deque<std::vector<unsigned char>> blocks;
    std::vector<std::vector<unsigned char>> spare;
    // Bytes of the front block already handed out; used by the reader alone.
    size_t front_given = 0;
    bool done = false, stop = false;
    std::vector<std::thread> thread;
    ~inflated_ahead() {
        {
            // The walk may end early with the thread waiting for room, so it is told to stop and
            // woken before the join. Without the join the thread would go on using members being
            // destroyed.
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        taken.notify_all();
        for (std::thread& t : thread) t.join();
    }
};

void inflate_ahead(inflated_ahead& a) {
    for (;;) {
        std::vector<unsigned char> buffer;
        {
            std::unique_lock<std::mutex> hold(a.lock);
            // Waits for room before inflating, which keeps the thread from running further ahead
            // than the queue allows.
            a.taken.wait(hold, [&] { return a.stop || a.blocks.size() < a.most_blocks; });
            if (a.stop) return;
            // A block the reader has emptied is used again, which spares allocating it and, as it
            // mostly has its full size already, filling it with zeros.
            if (!a.spare.empty()) {
                buffer = std::move(a.spare.back());
                a.spare.pop_back();
            }
        }
        bool end = false;
        // An exception leaving a thread's function would end the whole program, so running out of
        // memory is turned into damage and an end of the stream.
        try {
            buffer.resize(a.block);
            size_t have = 0;
            // Blocks are filled up before they are queued, since read_gunzip may give little at a
            // time; only the last may be shorter.
            while (have < buffer.size()) {
                long got = read_gunzip(a.g, buffer.data() + have, buffer.size() - have);
                if (got <= 0) {
                    end = true;
                    break;
                }
                have += static_cast<size_t>(got);
            }
            buffer.resize(have);
        } catch (const std::bad_alloc&) {
            tell_damage(&a.damage, "its gzip stream can't be inflated: out of memory");
            end = true;
            buffer.clear();
        }
        {
            // The last block and done are published under one lock, and an empty block is never
            // queued: the reader takes an empty queue with done set as the end.
            std::lock_guard<std::mutex> hold(a.lock);
            if (!buffer.empty()) a.blocks.push_back(std::move(buffer));
            a.done = end;
        }
        a.filled.notify_one();
        if (end) return;
    }
}

long read_inflated_ahead(inflated_ahead& a, std::string* damage, void* out, size_t size) {
    std::unique_lock<std::mutex> hold(a.lock);
    // Blocks still waiting are handed out even when done is set, so the bytes before the damage
    // come first and the damage is told after them.
    a.filled.wait(hold, [&] { return a.done || !a.blocks.empty(); });
    if (a.blocks.empty()) {
        // Reading the thread's string is sound here: done was seen under the lock, and the thread
        // doesn't write it after that. An empty text leaves the damage as it was.
        tell_damage(damage, a.damage);
        return 0;
    }
    std::vector<unsigned char>& front = a.blocks.front();
    size_t n = std::min(size, front.size() - a.front_given);
    std::memcpy(out, front.data() + a.front_given, n);
    a.front_given += n;
    if (a.front_given == front.size()) {
        // The buffer goes to spare before the pop destroys its place in the queue; front must not
        // be used after this.
        a.spare.push_back(std::move(front));
        a.blocks.pop_front();
        a.front_given = 0;
        hold.unlock();
        a.taken.notify_one();
    }
    return static_cast<long>(n);
}

// One container being read, and the one it lies in.
struct level {
    const libarchive* lib = nullptr;
    archive* reader = nullptr;
    // The container's own bytes, still gzipped if it is.
    stream source;
    std::unique_ptr<gunzip> inflated;
    std::unique_ptr<inflated_ahead> ahead; // a file's gzip, on a thread of its own
    stream after_gzip;                     // what gzip gives, when the container is gzipped
    // Where the bytes are really taken from: source, or after_gzip once a gzip layer is being
    // undone.
    stream* feed = nullptr;
    std::vector<unsigned char> block = std::vector<unsigned char>(64 * 1024);
    std::string name;   // as the members' names begin
    std::string naming; // as the members' output paths begin
    int depth = 1;
    std::string* damage = nullptr;
    // The member being visited: its first bytes, read to know it, then the rest.
    std::vector<unsigned char> head;
    // Set to the size of head, it turns off the giving back of head.
    size_t head_given = 0;
    bool member_failed = false;
    // The block the archive gave last, and where the member's bytes have got to: a sparse
    // member's holes, between blocks, read as zeros.
    const unsigned char* block_next = nullptr;
    // block_next points into libarchive's own memory, good until the next read from it, so setting
    // block_left to 0 is what keeps an old pointer from being used.
    size_t block_left = 0;
    int64_t block_offset = 0;
    int64_t member_offset = 0;
    bool member_ended = false;
    bool raw_member = false; // not an archive: one compressed file, the member is its content
    ~level() {
        if (reader != nullptr) lib->read_free(reader);
    }
};

// Gives libarchive the next piece of the container. The pointer handed over is to l->block, which
// must stay unchanged until the next call; 0 tells libarchive that the input has ended.
la_ssize_t archive_read_callback(archive*, void* user, const void** buffer) {
    auto* l = static_cast<level*>(user);
    *buffer = l->block.data();
    long got = read_stream(*l->feed, l->block.data(), l->block.size());
    if (got < 0) tell_damage(l->damage, "it can't be read: " + pm_system_reason(errno));
    return got < 0 ? ARCHIVE_FATAL : got;
}

la_int64_t archive_skip_callback(archive*, void* user, la_int64_t request) {
    auto* l = static_cast<level*>(user);
    stream& s = *l->feed;
    // Returning 0 means nothing was skipped, and libarchive then reads through the bytes instead.
    if (s.fd < 0 || request < 0) return 0;
    // Never goes past the end of the file: with 100 bytes left, a request for 512 skips 100 and
    // says so.
    uint64_t left = s.file_size > s.offset ? s.file_size - s.offset : 0;
    uint64_t skip = std::min<uint64_t>(left, static_cast<uint64_t>(request));
    s.offset += skip;
    return static_cast<la_int64_t>(skip);
}

// Only moves the offset the next read will use; no system call is made. It is registered for files
// alone, since a stream can't go back.
la_int64_t archive_seek_callback(archive*, void* user, la_int64_t offset, int whence) {
    auto* l = static_cast<level*>(user);
    stream& s = *l->feed;
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(s.offset)
                                        : static_cast<int64_t>(s.file_size);
    int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    s.offset = static_cast<uint64_t>(to);
    return to;
}

// A member's bytes: those read ahead, then the rest as the archive gives them. Damage ends
// the member there, as a file cut short ends.
long read_member_bytes(level& l, void* buffer, size_t size) {
    if (size_t n = take_ahead(l.head, &l.head_given, buffer, size)) return static_cast<long>(n);
    if (l.member_failed) return 0;
    // One gzipped file with no archive inside: no libarchive reader exists, and the rest of the
    // member is the rest of the inflated stream.
    if (l.raw_member && l.reader == nullptr) {
        long got = read_stream(*l.feed, buffer, size);
        if (got < 0) {
            l.member_failed = true;
            tell_damage(l.damage, "it can't be read: " + pm_system_reason(errno));
            return 0;
        }
        return got;
    }
    // Block by block: a whole read's worth asked at once loses the bytes before damage.
    while (l.block_left == 0 || l.member_offset < l.block_offset) {
        // For example, with member_offset 0 and a block of 512 bytes at offset 4096, the reader
        // first gets 4096 zeros, in as many calls as its buffer needs, and then the 512 bytes.
        if (l.block_left > 0) { // a hole before the block
            size_t zeros = static_cast<size_t>(
                std::min<int64_t>(l.block_offset - l.member_offset, static_cast<int64_t>(size)));
            std::memset(buffer, 0, zeros);
            l.member_offset += static_cast<int64_t>(zeros);
            return static_cast<long>(zeros);
        }
        if (l.member_ended) return 0;
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        int status = l.lib->read_data_block(l.reader, &block, &length, &offset);
        if (status == ARCHIVE_EOF) {
            l.member_ended = true;
            return 0;
        }
        // ARCHIVE_WARN itself is let through: libarchive's codes fall with severity, and a warning
        // still comes with usable data.
        if (status < ARCHIVE_WARN) {
            l.member_failed = true;
            tell_damage(l.damage, archive_reason(*l.lib, l.reader, "its data can't be read"));
            return 0;
        }
        l.block_next = static_cast<const unsigned char*>(block);
        l.block_left = length;
        l.block_offset = offset;
        // Going back would need bytes already handed out to change, and the length of the hole
        // above would be negative.
        if (offset < l.member_offset) { // never backwards
            l.member_failed = true;
            tell_damage(l.damage, "a member's blocks overlap");
            return 0;
        }
    }
    size_t n = std::min(size, l.block_left);
    std::memcpy(buffer, l.block_next, n);
    // Both offsets advance together, so within a block they stay equal and the test for a hole
    // doesn't fire.
    l.block_next += n;
    l.block_left -= n;
    l.block_offset += static_cast<int64_t>(n);
    l.member_offset += static_cast<int64_t>(n);
    return static_cast<long>(n);
}

// Fits read_member_bytes to the plain function pointer in container_member, whose source is the
// level being read.
long member_reader(void* user, void* buffer, size_t size) {
    return read_member_bytes(*static_cast<level*>(user), buffer, size);
}

// The name of the one file a compressed file holds: its own, without the compression's
// extension.
std::string uncompressed_name(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is taken. Thus
    // in/scan.tgz becomes scan.tar, scan.gz becomes scan, and a file named just .gz keeps its name
    // and gets the ending below.
    std::string last = path.substr(path.find_last_of('/') + 1);
    for (const char* extension : {".gz", ".z", ".Z", ".bz2", ".xz", ".zst", ".lz", ".tgz"}) {
        size_t length = std::strlen(extension);
        if (last.size() > length && last.compare(last.size() - length, length, extension) == 0)
            return last.substr(0, last.size() - length) +
                   (std::strcmp(extension, ".tgz") == 0 ? ".tar" : "");
    }
    return last + ".uncompressed";
}

bool walk_level(level& l, const member_visitor& visit, container_walk& result);

// A member's first bytes, read ahead to know whether it is a container itself.
void read_member_head(level& l) {
    l.head.resize(container_start_bytes);
    size_t have = 0;
    // Without this, read_member_bytes would take its bytes from head, the buffer being filled,
    // instead of from the archive.
    l.head_given = l.head.size(); // nothing to give back while reading ahead
    while (have < container_start_bytes) {
        long got = read_member_bytes(l, l.head.data() + have, container_start_bytes - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    l.head.resize(have);
    // From here the bytes are given again from the start, so a visitor sees the member whole
    // although its start has been looked at.
    l.head_given = 0;
}

// Opens the container whose bytes l.source gives, and walks it.
bool open_level(level& l, const member_visitor& visit, container_walk& result) {
    stream* top = &l.source;
    const unsigned char* start = top->ahead.data();
    size_t size = top->ahead.size();
    std::vector<unsigned char> file_start;
    // A file is looked at by offset, which leaves source.offset at 0 for the real reading; a
    // stream can't be reread, so its first bytes must already be in ahead.
    if (top->fd >= 0) {
        file_start.resize(container_start_bytes);
        long got = read_at(top->fd, file_start.data(), file_start.size(), 0);
        file_start.resize(got > 0 ? static_cast<size_t>(got) : 0);
        start = file_start.data();
        size = file_start.size();
    }
    start_kind kind = kind_of_start(start, size);
    if (kind == start_kind::none) return false;
    l.feed = top;
    if (kind == start_kind::gzip) {
        // A file is read on the thread; a member of another container only where its own
        // container is read, on this one.
        if (top->fd >= 0) {
            l.ahead = std::make_unique<inflated_ahead>();
            l.ahead->g.from = top;
            // The thread tells damage to a string of its own, because the shared one is written by
            // the walking thread meanwhile.
            l.ahead->g.damage = &l.ahead->damage;
            inflated_ahead* a = l.ahead.get();
            // Once the thread runs, source belongs to it; this thread reads only through
            // after_gzip. If none starts, ahead is dropped and the plain gunzip below takes over,
            // with no byte read yet.
            if (start_threads(a->thread, 1, [a] { inflate_ahead(*a); }) == 1) {
                std::string* damage = l.damage;
                l.after_gzip.next = [a, damage](void* buffer, size_t n) {
                    return read_inflated_ahead(*a, damage, buffer, n);
                };
            } else {
                l.ahead.reset();
            }
        }
        if (!l.ahead) {
            l.inflated = std::make_unique<gunzip>();
            l.inflated->from = top;
            l.inflated->damage = l.damage;
            gunzip* g = l.inflated.get();
            l.after_gzip.next = [g](void* buffer, size_t n) { return read_gunzip(*g, buffer, n); };
        }
        // The first inflated bytes decide again what is inside: a .tar.gz goes on to libarchive as
        // a tar, a lone gzipped image becomes one member.
        read_ahead(l.after_gzip, container_start_bytes);
        l.feed = &l.after_gzip;
        kind = kind_of_start(l.after_gzip.ahead.data(), l.after_gzip.ahead.size());
        if (kind == start_kind::none || kind == start_kind::gzip) {
            // One gzipped file: its content is the member (a gzip inside is its own container).
            l.raw_member = true;
            container_member member;
            member.inner = uncompressed_name(l.name);
            member.name = l.name + "#" + member.inner;
            member.naming = l.naming + "/" + member.inner;
            member.container = l.name;
            member.depth = l.depth;
            member.source = &l;
            member.reader = member_reader;
            member.reader = member_reader;
            // The inflated start moves to head, and ahead is emptied, so that it is given out
            // once: head first, then whatever next still brings.
            l.head = std::move(l.after_gzip.ahead);
            l.after_gzip.ahead.clear();
            member.start_size = std::min(l.head.size(), sizeof member.start);
            std::memcpy(member.start, l.head.data(), member.start_size);
            l.after_gzip.ahead_given = 0;
            l.head_given = 0;
            ++result.members;
            visit(member);
            return true;
        }
    }
    const libarchive& lib = loaded();
    l.lib = &lib;
    l.reader = lib.read_new();
    if (l.reader == nullptr) throw std::bad_alloc();
    lib.filter_all(l.reader);
    lib.format_tar(l.reader);
    lib.format_gnutar(l.reader);
    lib.format_cpio(l.reader);
    lib.format_iso9660(l.reader);
    // The seekable reader uses the directory at a zip file's end; in a stream that can't be
    // reached, so the local headers are followed in order.
    if (l.feed->fd >= 0)
        lib.format_zip_seekable(l.reader);
    else
        lib.format_zip_streamable(l.reader);
    lib.format_7zip(l.reader);
    lib.format_ar(l.reader);
    // The raw format takes whatever no other format claims as one file. Allowed only for a
    // compressed file, it handles something like a lone .bz2 without letting a damaged archive
    // pass for a plain file.
    if (kind == start_kind::filter) lib.format_raw(l.reader);
    lib.set_callback_data(l.reader, &l);
    lib.set_read_callback(l.reader, archive_read_callback);
    // Left out for a stream, so libarchive knows from the start that it must read forward.
    if (l.feed->fd >= 0) {
        lib.set_skip_callback(l.reader, archive_skip_callback);
        lib.set_seek_callback(l.reader, archive_seek_callback);
    }
    // True all the same: the start was a container's, and the damage says why nothing was handed
    // out.
    if (lib.open1(l.reader) != ARCHIVE_OK) {
        tell_damage(l.damage, "it can't be opened: " + archive_reason(lib, l.reader, "unknown"));
        return true;
    }
    return walk_level(l, visit, result);
}

// Hands out the members of one open archive. False means that the visitor ended the walk and
// passes up through every level; the end of the archive and damage both give true, so an outer
// archive can go on.
bool walk_level(level& l, const member_visitor& visit, container_walk& result) {
    const libarchive& lib = *l.lib;
    bool raw = false;
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        // libarchive passes over what is left of the member before, so a visitor may read a part
        // or nothing of it.
        int status = lib.next_header(l.reader, &entry);
        if (status == ARCHIVE_EOF) return true;
        if (status < ARCHIVE_WARN || entry == nullptr) {
            tell_damage(l.damage, archive_reason(lib, l.reader, "its data can't be read"));
            return true;
        }
        // Which format it is becomes known only with the first header, and it holds for the rest
        // of the archive.
        if (first) raw = (lib.format(l.reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
        auto type = lib.entry_filetype(entry);
        const char* path = lib.entry_pathname(entry);
        container_member member;
        member.inner = raw ? uncompressed_name(l.name) : path != nullptr ? path : "";
        member.name = l.name + "#" + member.inner;
        member.container = l.name;
        member.depth = l.depth;
        member.source = &l;
        member.reader = member_reader;
        if (lib.entry_size_is_set(entry) && lib.entry_size(entry) >= 0)
            member.size = static_cast<uint64_t>(lib.entry_size(entry));
        if (lib.entry_mtime_is_set(entry))
            member.modified_ns = static_cast<int64_t>(lib.entry_mtime(entry)) * 1000000000 +
                                 lib.entry_mtime_nsec(entry);
        // A raw member's name was made here from a last path part; names from an archive are
        // cleaned first, and one that can't be leaves naming empty with problem set.
        std::string safe = raw ? member.inner : member_naming_path(member.inner, &member.problem);
        if (!safe.empty()) member.naming = l.naming + "/" + safe;
        // A hard link that carries data, as some formats allow, is treated as a file; one without
        // a size or with size 0 has nothing to read and is a link.
        bool hard_link = lib.entry_hardlink(entry) != nullptr && member.size.value_or(0) == 0;
        // A directory is no member itself: the files in it come as entries with their full paths.
        if (type == AE_IFDIR) continue;
        // An ar file's tables of names and symbols are no members; its members have no type.
        if (member.inner == "/" || member.inner == "//" || member.inner == "/SYM64/") continue;
        if (type == AE_IFLNK || hard_link) {
            member.kind = member_kind::link;
        } else if (type != AE_IFREG && type != 0 && !raw) {
            continue; // devices, FIFOs: no file a walk hands out
        }
        // Everything about the member before is forgotten here; a leftover offset or flag would
        // cut this member short or fill it with zeros.
        l.head.clear();
        l.head_given = 0;
        l.member_failed = false;
        l.member_ended = false;
        l.block_left = 0;
        l.block_offset = 0;
        l.member_offset = 0;
        if (member.kind == member_kind::file) {
            read_member_head(l);
            member.start_size = std::min(l.head.size(), sizeof member.start);
            std::memcpy(member.start, l.head.data(), member.start_size);
        }
        // A link has no bytes to look at, and a member without a usable name could not name what
        // lies inside it, so neither is opened.
        start_kind inner_kind = member.kind == member_kind::file && member.problem.empty()
                                    ? kind_of_start(l.head.data(), l.head.size())
                                    : start_kind::none;
        if (inner_kind == start_kind::seven_zip) {
            member.problem = "a 7z archive inside another container, which can't be read "
                             "without seeking about in it; not opened";
        } else if (inner_kind != start_kind::none) {
            // The file named is at depth 1 and its nested containers at 2 and 3. One found while
            // l.depth is 3 would be the fourth, so it is handed out as a member with its problem
            // set.
            if (l.depth >= most_container_depth) {
                member.problem = "a container inside " + std::to_string(most_container_depth) +
                                 " containers, deeper than they are opened; not opened";
            } else {
                level inner;
                inner.source.next = [&l](void* buffer, size_t n) {
                    return read_member_bytes(l, buffer, n);
                };
                // The inner level gets a copy of the start and gives it out first; marking head as
                // given makes the lambda above continue right after it. Otherwise the inner reader
                // would get the same bytes twice.
                inner.source.ahead = l.head;
                inner.name = member.name;
                inner.naming = member.naming;
                inner.depth = l.depth + 1;
                inner.damage = l.damage;
                l.head_given = l.head.size();
                if (!open_level(inner, visit, result)) return false;
                // Damage inside the inner container is its own; the outer one's stream goes on,
                // unless it failed itself.
                if (l.member_failed) return true;
                // An opened container is replaced by its members: it is neither counted nor
                // visited itself.
                continue;
            }
        }
        ++result.members;
        if (!visit(member)) return false;
        // A gzip trailer found wrong has already been told: the members before it are whole.
        if (l.member_failed) return true;
    }
}

} // namespace

bool containers_built() {
    // Says only that the support is compiled in; whether the library can be loaded shows when a
    // walk first needs it.
    return true;
}

bool is_container_start(const unsigned char* bytes, size_t size) {
    return kind_of_start(bytes, size) != start_kind::none || is_disk_image_start(bytes, size);
}

container_walk walk_container(const std::string& path, const std::string& name,
                              const member_visitor& visit) {
    container_walk result;
    int fd = pm_system_open(path.c_str());
    if (fd < 0) pm_error("can't open " + pm_quoted(path) + ": " + pm_system_reason(errno));
    try {
        // Lives inside the try block so that it is destroyed, its thread joined and its reader
        // freed, before the descriptor is closed on either way out.
        level top;
        top.source.fd = fd;
        pm_file_status status;
        if (pm_system_status_of(fd, &status)) top.source.file_size = status.size;
        top.name = name;
        top.naming = name;
        top.damage = &result.damage;
        std::vector<unsigned char> start(container_start_bytes);
        long got = read_at(fd, start.data(), start.size(), 0);
        start.resize(got > 0 ? static_cast<size_t>(got) : 0);
        // Archives and compressed files are tried before disk images. When neither fits, container
        // stays false and nothing has been visited.
        if (kind_of_start(start.data(), start.size()) != start_kind::none)
            result.container = open_level(top, visit, result);
        else if (is_disk_image_start(start.data(), start.size()))
            result.container = walk_disk_image(path, name, visit, result);
    } catch (...) {
        pm_system_close(fd);
        throw;
    }
    pm_system_close(fd);
    return result;
}
