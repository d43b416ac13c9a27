// How a container is known by its first bytes, each signature against its near misses (every
// byte a step up and down, and the other byte order), and how a member's name inside one
// becomes a path below it.
#include "../containers/containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each entry is planted in a zeroed buffer by the tests, so a new one is checked for recognition,
// truncation, near misses and reversal with no further code.
struct signature {
    // Printed when a check fails, and also compared: the near-miss test finds the bzip2 entry by
    // this text, so renaming that entry brings its valid block sizes back in as misses.
    const char* what;
    // Counted in bytes from the start of the container.
    size_t offset;
    // A std::string because signatures may hold NUL bytes; such an entry must give its length, or
    // the literal would end at the first NUL.
    std::string bytes;
};

// Every signature a container or disk image is known by, at its place.
const std::vector<signature>& signatures() {
    // Literals are split after \xfd and \x01 where the next character is a hex digit, which the
    // escape would otherwise take in.
    static const std::vector<signature> all = {
        {"gzip", 0, std::string("\x1f\x8b", 2)},
        {"compress", 0, std::string("\x1f\x9d", 2)},
        {"xz", 0,
         std::string("\xfd"
                     "7zXZ\0",
                     6)},
        {"zstd", 0, std::string("\x28\xb5\x2f\xfd", 4)},
        {"lzip", 0, "LZIP"},
        {"bzip2", 0, "BZh9"},
        {"zip", 0, std::string("PK\x03\x04", 4)},
        {"empty zip", 0, std::string("PK\x05\x06", 4)},
        {"7z", 0, std::string("7z\xbc\xaf\x27\x1c", 6)},
        {"ar", 0, "!<arch>\n"},
        {"cpio odc", 0, "070707"},
        {"cpio newc", 0, "070701"},
        {"cpio newc with checksums", 0, "070702"},
        {"cpio binary, little-endian", 0, std::string("\xc7\x71", 2)},
        {"cpio binary, big-endian", 0, std::string("\x71\xc7", 2)},
        {"ustar", 257, "ustar"},
        {"ISO 9660", 32768,
         std::string("\x01"
                     "CD001",
                     6)},
        {"DOS label, FAT, NTFS", 510, std::string("\x55\xaa", 2)},
        {"GPT, 512-byte sectors", 512, "EFI PART"},
        {"GPT, 4096-byte sectors", 4096, "EFI PART"},
        {"Sun label", 508, std::string("\xda\xbe", 2)},
        {"BSD label in sector 1", 512, std::string("\x57\x45\x56\x82", 4)},
        {"BSD label at 64", 64, std::string("\x57\x45\x56\x82", 4)},
        {"ext", 1080, std::string("\x53\xef", 2)},
        {"HFS+", 1024, "H+"},
        {"HFSX", 1024, "HX"},
        {"UFS 1, little-endian", 8192 + 1372, std::string("\x54\x19\x01\x00", 4)},
        {"UFS 1, big-endian", 8192 + 1372, std::string("\x00\x01\x19\x54", 4)},
        {"UFS 2, little-endian", 65536 + 1372, std::string("\x19\x01\x54\x19", 4)},
        {"UFS 2, big-endian", 65536 + 1372, std::string("\x19\x54\x01\x19", 4)},
    };
    return all;
}

// The copy is unchecked, so offset + bytes.size() must stay within container_start_bytes. The
// furthest entry, UFS 2, ends at 65536 + 1372 + 4 = 66912.
std::vector<unsigned char> start_with(size_t offset, const std::string& bytes) {
    std::vector<unsigned char> start(container_start_bytes, 0);
    std::memcpy(start.data() + offset, bytes.data(), bytes.size());
    return start;
}

// Offset and bytes must both match: the same bytes at another place are not a signature.
bool is_signature(size_t offset, const std::string& bytes) {
    return std::any_of(signatures().begin(), signatures().end(),
                       [&](const signature& s) { return s.offset == offset && s.bytes == bytes; });
}

TEST(container_starts, each_signature_is_known_where_it_lies) {
    for (const signature& s : signatures()) {
        std::vector<unsigned char> start = start_with(s.offset, s.bytes);
        EXPECT_TRUE(is_container_start(start.data(), start.size())) << s.what;
        // Cut before its last byte, it is not there.
        EXPECT_FALSE(is_container_start(start.data(), s.offset + s.bytes.size() - 1)) << s.what;
    }
    // The zero filling alone must not be recognised, or the matches above would prove nothing
    // about the planted bytes.
    std::vector<unsigned char> zeros(container_start_bytes, 0);
    EXPECT_FALSE(is_container_start(zeros.data(), zeros.size()));
}

TEST(container_starts, a_near_miss_of_any_signature_is_none) {
    for (const signature& s : signatures()) {
        for (size_t i = 0; i < s.bytes.size(); ++i) {
            for (int step : {-1, 1}) {
                std::string near = s.bytes;
                // The sum is an int cut back to one byte, so it wraps: xz's last byte, 0, stepped
                // down becomes 0xff.
                near[i] = static_cast<char>(static_cast<unsigned char>(near[i]) + step);
                if (is_signature(s.offset, near)) continue; // 070701 and 070702
                // bzip2's last byte is a block size, 1 to 9: its bounds are below.
                if (std::string(s.what) == "bzip2" && i == 3) continue;
                std::vector<unsigned char> start = start_with(s.offset, near);
                EXPECT_FALSE(is_container_start(start.data(), start.size()))
                    << s.what << ", byte " << i << (step > 0 ? " up" : " down");
            }
        }
        // Reversing all the bytes gives the other byte order. For the cpio binary and UFS pairs
        // that is another entry of the table (c7 71 becomes 71 c7), which must be recognised and
        // is skipped below.
        std::string swapped(s.bytes.rbegin(), s.bytes.rend());
        if (swapped == s.bytes || is_signature(s.offset, swapped)) continue;
        std::vector<unsigned char> start = start_with(s.offset, swapped);
        EXPECT_FALSE(is_container_start(start.data(), start.size())) << s.what << ", swapped";
    }
    // bzip2's block size is a digit from 1 to 9.
    for (const char* near : {"BZh0", "BZh:"}) {
        // These are the characters just outside the digits allowed: '0' comes before '1' and ':'
        // follows '9'.
        std::vector<unsigned char> start = start_with(0, near);
        EXPECT_FALSE(is_container_start(start.data(), start.size())) << near;
    }
    // An ISO 9660 descriptor one byte early or late.
    for (size_t offset : {32767u, 32769u}) {
        // At 32767 the byte at 32768 is 'C'; at 32769 it is still zero.
        std::vector<unsigned char> start = start_with(offset, std::string("\x01"
                                                                          "CD001",
                                                                          6));
        EXPECT_FALSE(is_container_start(start.data(), start.size())) << offset;
    }
}

// A v7 tar header has no magic: its checksum is what tells it.
TEST(container_starts, a_v7_tar_header_is_known_by_its_checksum) {
    std::vector<unsigned char> start(container_start_bytes, 0);
    // Seven bytes without the terminator; the zeroed buffer supplies the NUL.
    std::memcpy(start.data(), "fig.img", 7);
    std::memcpy(start.data() + 100, "0000644", 7);
    unsigned sum = 0;
    // The checksum field, bytes 148 to 155, counts as eight spaces, since it can't include itself.
    // Here the name gives 673, the mode 350 and the spaces 256: 1279, written in octal as 002377.
    // Rewriting the field in the loop below therefore leaves the sum valid.
    for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : start[i];
    for (unsigned recorded : {sum, sum - 1, sum + 1}) {
        char field[9];
        // Six octal digits are enough: 512 bytes of 255 add up to 130560, or 377000 in octal.
        std::snprintf(field, sizeof field, "%06o", recorded);
        std::memcpy(start.data() + 148, field, 7); // six digits and a NUL, then a space
        start[155] = ' ';
        EXPECT_EQ(is_container_start(start.data(), start.size()), recorded == sum) << recorded;
    }
    // An Interleaf image is no container, in either byte order.
    for (const char* magic : {"\x89OPS", "SPO\x89"}) {
        std::vector<unsigned char> image = start_with(0, magic);
        EXPECT_FALSE(is_container_start(image.data(), image.size())) << magic;
    }
}

TEST(member_names, become_a_path_below_the_container_or_none) {
    struct name_case {
        const char* inner;
        const char* path; // "" for none
    };
    // Empty and "." components are dropped, and a name with nothing left has no path. A ".."
    // component is refused rather than resolved, even in "doc/..", but only when it is the whole
    // component: "...img" and "..fig" are ordinary names.
    for (const name_case& c : std::vector<name_case>{
             {"doc/fig.img", "doc/fig.img"},
             {"/abs/fig.img", "abs/fig.img"},
             {"./doc//./fig.img", "doc/fig.img"},
             {"doc/", "doc"},
             {"../fig.img", ""},
             {"doc/../../fig.img", ""},
             {"doc/..", ""},
             {"..", ""},
             {"...img", "...img"},
             {"doc/..fig", "doc/..fig"},
             {"", ""},
             {"/", ""},
             {"./", ""},
         }) {
        // Declared anew for each case, so a message from an earlier name can't satisfy the check
        // below.
        std::string problem;
        EXPECT_EQ(member_naming_path(c.inner, &problem), c.path) << c.inner;
        // A problem must be reported exactly when there is no path: "doc/" gives "doc" and no
        // message, "/" gives an empty path and a message.
        EXPECT_EQ(problem.empty(), *c.path != '\0') << c.inner << ": " << problem;
    }
}

} // namespace
