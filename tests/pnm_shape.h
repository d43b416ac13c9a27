// Reads back the header of a raw or plain PBM/PGM/PPM image and tells whether the bytes that
// follow are as many as the header promises: the check the fuzz target and the sweeps run
// on every output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct pnm_shape {
    char magic = 0; // '1' to '6'
    long width = 0, height = 0, maxval = 0;
    size_t header_bytes = 0;
};

inline std::optional<pnm_shape> parse_pnm_header(const std::string& bytes) {
    pnm_shape s;
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return {};
    s.magic = bytes[1];
    size_t at = 2;
    bool has_maxval = s.magic != '1' && s.magic != '4';
    long* fields[3] = {&s.width, &s.height, &s.maxval};
    for (int f = 0; f < (has_maxval ? 3 : 2); ++f) {
        if (at >= bytes.size() || (bytes[at] != '\n' && bytes[at] != ' ')) return {};
        ++at;
        size_t start = at;
        long value = 0;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 7)
            value = value * 10 + (bytes[at++] - '0');
        if (at == start) return {};
        *fields[f] = value;
    }
    if (at >= bytes.size() || bytes[at] != '\n') return {};
    s.header_bytes = at + 1;
    return s;
}

// The size a raw image must have; plain images are checked by their sample count instead.
inline bool pnm_is_well_formed(const std::string& bytes) {
    std::optional<pnm_shape> s = parse_pnm_header(bytes);
    if (!s) return false;
    uint64_t w = static_cast<uint64_t>(s->width), h = static_cast<uint64_t>(s->height);
    uint64_t body = bytes.size() - s->header_bytes;
    switch (s->magic) {
    case '4':
        return body == h * ((w + 7) / 8);
    case '5':
        return s->maxval == 255 && body == h * w;
    case '6':
        return s->maxval == 255 && body == 3 * h * w;
    default: {
        uint64_t samples = 0;
        bool in_number = false;
        for (size_t i = s->header_bytes; i < bytes.size(); ++i) {
            char c = bytes[i];
            bool digit = c >= '0' && c <= '9';
            if (!digit && c != ' ' && c != '\n') return false;
            if (s->magic == '1' && digit) ++samples;
            if (s->magic != '1' && digit && !in_number) ++samples;
            in_number = digit;
        }
        uint64_t per_pixel = s->magic == '3' ? 3 : 1;
        return samples == per_pixel * w * h;
    }
    }
}
