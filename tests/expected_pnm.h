// Expected outputs, written straight from logical pixels, independently of the writers.
#pragma once

#include "ileaf_builder.h"

#include <string>
#include <vector>

// The width is passed in because it can't be told from an empty list of rows. The rows must hold
// exactly that many bytes, without alignment bytes, as they are copied unchecked.
inline std::string expected_pgm(int width, const std::vector<bytes_t>& rows) {
    std::string out =
        "P5\n" + std::to_string(width) + " " + std::to_string(rows.size()) + "\n255\n";
    for (const bytes_t& row : rows) out.append(row.begin(), row.end());
    return out;
}

inline std::string expected_ppm(int width, const std::vector<std::vector<rgb>>& rows) {
    std::string out =
        "P6\n" + std::to_string(width) + " " + std::to_string(rows.size()) + "\n255\n";
    for (const auto& row : rows)
        for (const rgb& p : row) {
            out += static_cast<char>(p.r);
            out += static_cast<char>(p.g);
            out += static_cast<char>(p.b);
        }
    return out;
}

// Rows as text, '#' black, '.' white.
inline std::string expected_pbm(const std::vector<std::string>& rows) {
    // The width is the first row's length, so all rows must be equally long; no rows give 0 x 0.
    std::string out = "P4\n" + std::to_string(rows.empty() ? 0 : rows[0].size()) + " " +
                      std::to_string(rows.size()) + "\n";
    for (const std::string& row : rows)
        for (size_t k = 0; k < (row.size() + 7) / 8; ++k) {
            // Bits fill from the top, and those past the row's end stay 0: "#..#" gives 0x90. Ten
            // pixels take (10 + 7) / 8 = 2 bytes.
            unsigned value = 0;
            for (size_t i = 0; i < 8 && 8 * k + i < row.size(); ++i)
                if (row[8 * k + i] == '#') value |= 0x80u >> i;
            out += static_cast<char>(value);
        }
    return out;
}
