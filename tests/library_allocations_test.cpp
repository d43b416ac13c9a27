// libileaf with every allocation failing in turn: each call ends in its usual status or in
// ILEAF_ERROR_NO_MEMORY with a message, and no exception ever leaves it (a host written in C
// would die of one). A program of its own: it replaces the global allocator.
#include "ileaf.h"
#include "sample_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// A count of n lets n allocations through and then fails all later ones, not just the next. With
// 2, the third fails and so does the fourth, until a test puts back -1. The count is a plain
// global with no lock, so it fits a program that allocates on one thread.
long allocations_left = -1; // -1: every allocation succeeds

bool allocation_fails() {
    if (allocations_left < 0) return false;
    // Zero is never counted down, so the failure lasts for the rest of the call and the test can
    // still see afterwards that the count ran out.
    if (allocations_left == 0) return true;
    --allocations_left;
    return false;
}

// Signals failure by null alone; the operators below decide whether that becomes an exception or
// is handed on.
void* allocate(size_t size, size_t alignment) {
    if (allocation_fails()) return nullptr;
    // malloc(0) may return null, which operator new would take for a failed allocation, so an
    // empty request asks for one byte. The plain operators pass an alignment of 0 and always end
    // here.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size == 0 ? 1 : size);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become (100
    // + 63) / 64 * 64 = 128.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

} // namespace

// The throwing form: the bad_alloc raised here is what the library has to turn into
// ILEAF_ERROR_NO_MEMORY.
void* operator new(size_t size) {
    if (void* p = allocate(size, 0)) return p;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array counts as one allocation, not two.
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
// The nothrow forms hand back null, so a caller that forgets to check it would show up in the test
// as a crash.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<size_t>(alignment));
}
// Memory from malloc and from aligned_alloc is both released by free, so all the delete forms can
// be alike. They are replaced together with the new forms to keep each pair matched.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

// Nothing here allocates: only the library's allocations are counted and failed.
struct outcome {
    int status = ILEAF_OK;
    char message[256] = "";
};

// A host's whole use of a decoder, through the C API alone.
using use_t = outcome (*)(const bytes_t&);

// Cuts a message longer than 255 characters to fit the array; a std::string would draw on the
// count under test.
outcome said(int status, const char* message) {
    outcome result;
    result.status = status;
    std::snprintf(result.message, sizeof result.message, "%s", message);
    return result;
}

// The message is copied out before the decoder it was asked of is freed.
outcome finish(ileaf_decoder* decoder, int status) {
    outcome result = said(status, ileaf_message(decoder));
    ileaf_decoder_free(decoder);
    return result;
}

// Each step runs only while the status is ILEAF_OK, so the first failure is the one that reaches
// finish, with its message still in the decoder.
outcome from_buffer(const bytes_t& bytes) {
    ileaf_decoder* decoder = ileaf_decoder_new();
    if (decoder == nullptr) return said(ILEAF_ERROR_NO_MEMORY, "out of memory");
    int status = ileaf_set_name(decoder, "fig.img");
    if (status == ILEAF_OK) status = ileaf_set_buffer(decoder, bytes.data(), bytes.size());
    ileaf_info info;
    if (status == ILEAF_OK) status = ileaf_read_info(decoder, &info);
    if (status == ILEAF_OK) status = ileaf_set_output_size(decoder, 1, 1);
    // An output of 1 x 1 needs three bytes at most, so a gray and an RGB file both fit.
    unsigned char pixel[3];
    if (status == ILEAF_OK) status = ileaf_decode_rows(decoder, pixel, 3, 1);
    return finish(decoder, status);
}

outcome appended(const bytes_t& bytes) {
    ileaf_decoder* decoder = ileaf_decoder_new();
    if (decoder == nullptr) return said(ILEAF_ERROR_NO_MEMORY, "out of memory");
    int status = ILEAF_OK;
    for (size_t at = 0; at < bytes.size() && status == ILEAF_OK; at += 7)
        status = ileaf_append(decoder, bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
    if (status == ILEAF_OK) status = ileaf_finish(decoder);
    ileaf_info info;
    if (status == ILEAF_OK) status = ileaf_read_info(decoder, &info);
    // Static, so that 64 KiB of pixels take neither a counted allocation nor stack space.
    static unsigned char pixels[1 << 16];
    if (status == ILEAF_OK) status = ileaf_decode_image(decoder, pixels, sizeof pixels, 0);
    return finish(decoder, status);
}

// A probe has no decoder to ask for a message, so its outcome carries an empty one. The size has
// to be set before the call.
outcome probed(const bytes_t& bytes) {
    ileaf_image_info info = {};
    info.size = sizeof info;
    return said(ileaf_probe(bytes.data(), bytes.size(), &info), "");
}

TEST(library_allocations, every_failed_allocation_is_no_memory_and_nothing_is_thrown) {
    std::vector<std::pair<std::string, bytes_t>> files;
    for (const sample_image& sample : sample_images())
        files.emplace_back(sample.name, encode(sample.file));
    // The last sample without its final three bytes, so that the path of a file ending early meets
    // failed allocations too.
    bytes_t cut = files.back().second;
    cut.resize(cut.size() - 3);
    files.emplace_back("ended early", cut);
    // A header claiming 8192 x 4096 pixels with no raster behind it, so that the making of an
    // error message is also tried without memory.
    ileaf_file big;
    big.width = 8192;
    big.height = 4096;
    big.version = 3;
    files.emplace_back("too short to pad", encode_header(big));
    for (auto [use_name, use] : {std::pair<const char*, use_t>{"buffer", from_buffer},
                                 {"appended", appended},
                                 {"probe", probed}})
        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(std::string(use_name) + " " + name);
            // Taken while the count is still -1: the status this use has when memory never runs
            // out.
            outcome expected = use(bytes);
            int failures = 0;
            for (long n = 0;; ++n) {
                // Set as the last thing before the use, so that the test's own strings and traces
                // are not counted.
                allocations_left = n;
                outcome got;
                try {
                    got = use(bytes);
                } catch (...) {
                    // Put back before anything is reported, as the report itself allocates.
                    allocations_left = -1;
                    ADD_FAILURE() << "an exception left the library at allocation " << n;
                    break;
                }
                // With five allocations in a use, n from 0 to 5 ends with zero left, and n = 6
                // leaves one and ends the loop.
                bool reached = allocations_left == 0;
                allocations_left = -1;
                if (!reached) break; // every allocation made: none failed
                ++failures;
                if (got.status == ILEAF_ERROR_NO_MEMORY) {
                    if (use != probed) {
                        EXPECT_NE(std::strstr(got.message, "out of memory"), nullptr) << n;
                    }
                } else {
                    // The library may do without an allocation that failed, but then the status
                    // has to be the usual one.
                    EXPECT_EQ(got.status, expected.status) << "allocation " << n << " failed";
                }
            }
            EXPECT_GT(failures, 0);
        }
}

} // namespace
