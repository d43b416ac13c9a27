/*
 * Judges from a file's bytes whether it holds one whole image, reading no more than each format
 * needs. is_complete_output opens the path and reads the first bytes of a raw PNM, both ends of a
 * PNG, or all of a plain PNM, which it hands to is_complete_output_bytes. Both entry points end in
 * complete_pnm or complete_png, which work on strings alone. Whatever can't be opened, read or
 * parsed counts as incomplete. Raw samples and the middle of a PNG are not looked at.
 */
#include "completeness.h"

#include "../platform/system.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// An empty IEND chunk: length 0, the type, and the CRC-32 of the type.
constexpr unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the header's numbers the way the formats put them: whitespace and # comments
// between them. False when a number is missing or absurd.
struct header_reader {
    const std::string& text;
    size_t at = 0;

    // Leaves at on the first character after the digits, where complete_pnm looks for the blank
    // that ends a raw header.
    bool number(uint64_t* value) {
        for (;;) {
            while (at < text.size() && is_space(text[at])) ++at;
            if (at < text.size() && text[at] == '#') {
                while (at < text.size() && text[at] != '\n') ++at;
                continue;
            }
            break;
        }
        size_t start = at;
        *value = 0;
        // Stops after 12 digits, so the value can't overflow; a number that long is then refused,
        // and 99999999999 (11 digits) is the largest accepted.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 12)
            *value = *value * 10 + static_cast<uint64_t>(text[at++] - '0');
        return at > start && at - start < 12;
    }
};

// whole is null for the raw kinds, where head and file_size are enough, and the full text for the
// plain ones.
bool complete_pnm(const std::string& head, uint64_t file_size, const std::string* whole,
                  const output_shape* shape) {
    if (head.size() < 3 || head[0] != 'P') return false;
    char kind = head[1];
    if (shape != nullptr && kind != shape->kind) return false;
    bool plain = kind >= '1' && kind <= '3';
    // A plain kind without its text, or a raw kind with it, means the file isn't of the format
    // asked for.
    if ((whole != nullptr) != plain) return false;
    if (!plain && (kind < '4' || kind > '6')) return false;
    // Starts past the P and the kind's digit.
    header_reader reader{plain ? *whole : head, 2};
    uint64_t width, height, maxval = 1;
    if (!reader.number(&width) || !reader.number(&height)) return false;
    if (shape != nullptr && (width != shape->width || height != shape->height)) return false;
    bool bitmap = kind == '1' || kind == '4';
    if (!bitmap && (!reader.number(&maxval) || maxval == 0 || maxval > 255)) return false;
    uint64_t samples = width * height * (kind == '3' || kind == '6' ? 3 : 1);
    if (!plain) {
        // One blank ends a raw header and the samples start right after it. A header that runs
        // past the end of head fails here or at a missing number.
        if (reader.at >= head.size() || !is_space(head[reader.at])) return false;
        // Bitmap rows are padded to whole bytes: a P4 of 10 by 3 takes 2 bytes a row, so after the
        // 7 characters of "P4\n10 3" and one blank the file must have 7 + 1 + 6 = 14 bytes.
        uint64_t row = bitmap ? (width + 7) / 8 : width * (kind == '6' ? 3 : 1);
        return file_size == reader.at + 1 + row * height;
    }
    // The plain form: every sample there, then nothing but whitespace. In P1 a sample is one
    // digit and may stand without a blank beside it.
    for (uint64_t i = 0; i < samples; ++i) {
        uint64_t sample;
        // Digits are taken one by one, so "101" is three samples here, where number() would read a
        // single one.
        if (bitmap) {
            while (reader.at < whole->size() && is_space((*whole)[reader.at])) ++reader.at;
            if (reader.at >= whole->size()) return false;
            char c = (*whole)[reader.at++];
            if (c != '0' && c != '1') return false;
        } else if (!reader.number(&sample) || sample > maxval) {
            return false;
        }
    }
    while (reader.at < whole->size() && is_space((*whole)[reader.at])) ++reader.at;
    return reader.at == whole->size();
}

uint32_t big_endian_32(const std::string& bytes, size_t at) {
    auto byte = [&](size_t i) {
        // Through unsigned char first: where char is signed, 0x89 would otherwise widen to
        // 0xffffff89 and spoil the other bytes.
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// head: the signature and the header chunk's length, type, width and height.
constexpr size_t png_head_size = sizeof png_signature + 16;

bool complete_png(const std::string& head, const std::string& tail, const output_shape* shape) {
    if (head.size() < sizeof png_signature ||
        std::memcmp(head.data(), png_signature, sizeof png_signature) != 0 ||
        tail.size() != sizeof png_end || std::memcmp(tail.data(), png_end, sizeof png_end) != 0)
        return false;
    if (shape == nullptr) return true;
    // After the 8 signature bytes come the chunk's length at 8 (13 for IHDR), its type at 12,
    // width at 16 and height at 20.
    return head.size() >= png_head_size && big_endian_32(head, 8) == 13 &&
           head.compare(12, 4, "IHDR") == 0 && big_endian_32(head, 16) == shape->width &&
           big_endian_32(head, 20) == shape->height;
}

// Up to count bytes from offset; fewer at the end.
std::string read_at(int fd, uint64_t offset, size_t count) {
    // A read may return less than asked, so it repeats until count, the end or an error; a failure
    // shows only as a shorter string, which the checks then refuse.
    std::string bytes;
    if (!pm_system_seek(fd, offset)) return bytes;
    bytes.resize(count);
    size_t have = 0;
    while (have < count) {
        long got = pm_system_read(fd, bytes.data() + have, count - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

// A plain image bigger than this is not read whole to be checked: converted again instead.
constexpr uint64_t largest_plain_check = uint64_t{1} << 30;

} // namespace

bool is_complete_output_bytes(const std::string& bytes, output_format format,
                              const output_shape* shape) {
    switch (format) {
    case output_format::raw_pnm:
        return complete_pnm(bytes.substr(0, 64), bytes.size(), nullptr, shape);
    case output_format::plain_pnm:
        return complete_pnm(bytes.substr(0, 64), bytes.size(), &bytes, shape);
    case output_format::png:
        // Tested first, as the subtraction below would wrap round for fewer than 12 bytes.
        return bytes.size() >= sizeof png_signature + sizeof png_end &&
               complete_png(bytes.substr(0, png_head_size),
                            bytes.substr(bytes.size() - sizeof png_end), shape);
    }
    return false;
}

bool is_complete_output(const std::string& path, output_format format, const output_shape* shape) {
    int fd = pm_system_open(path.c_str());
    if (fd < 0) return false;
    pm_file_status status;
    bool complete = false;
    // Asked of the open descriptor, so that kind and size belong to the very file being read.
    if (pm_system_status_of(fd, &status) && status.kind == pm_file_kind::regular) {
        if (format == output_format::png && status.size >= sizeof png_signature + sizeof png_end)
            complete =
                complete_png(read_at(fd, 0, png_head_size),
                             read_at(fd, status.size - sizeof png_end, sizeof png_end), shape);
        else if (format == output_format::raw_pnm)
            complete = complete_pnm(read_at(fd, 0, 64), status.size, nullptr, shape);
        else if (format == output_format::plain_pnm && status.size <= largest_plain_check)
            complete = is_complete_output_bytes(read_at(fd, 0, static_cast<size_t>(status.size)),
                                                format, shape);
    }
    pm_system_close(fd);
    return complete;
}
