/*
 * Formats an image's header and its plain-form samples as text, passing it all to pm_output_bytes.
 * The checks throw through pm_error, and pnm_write_header doesn't repeat them, so they belong
 * before it. Between calls, line.column holds the characters already on the current text line;
 * plain_end_row resets it for the next row.
 */
#include "plain_text.h"

#include "report.h"

#include <charconv>
#include <string>
#include <string_view>

namespace {
constexpr int max_line = 70; // the formats' own limit for plain lines
}

void pnm_check_size(int cols, int rows) {
    if (cols < 0)
        pm_error("invalid width " + std::to_string(cols) +
                 ": an image can't have a negative width");
    if (rows < 0)
        pm_error("invalid height " + std::to_string(rows) +
                 ": an image can't have a negative height");
}

void pnm_check_maxval(uint32_t maxval) {
    if (maxval < 1 || maxval > 255)
        pm_error("maximum value " + std::to_string(maxval) + " is not supported (1 to 255)");
}

void pnm_write_header(pm_output& out, const char* magic, int cols, int rows, uint32_t maxval,
                      uint64_t image_bytes) {
    // Written by hand, as snprintf would: its format parsing was 2.5% of a run's instructions
    // over tiny files. The longest header, two 10-digit sizes and a maxval, takes 31 bytes.
    char text[64];
    size_t length = 0;
    auto put = [&](std::string_view part) {
        length += part.copy(text + length, sizeof text - length);
    };
    auto put_number = [&](auto number) {
        char digits[16];
        // to_chars adds no terminating zero, so the length comes from the end pointer it returns.
        put({digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr -
                                         digits)});
    };
    put(magic);
    put("\n");
    put_number(cols);
    put(" ");
    put_number(rows);
    put("\n");
    if (maxval > 0) {
        put_number(maxval);
        put("\n");
    }
    // Must precede the first write: once the output has its buffer, pm_output_expect changes
    // nothing.
    pm_output_expect(out, length + image_bytes);
    pm_output_bytes(out, text, length);
}

bool pnm_plain(int forceplain) {
    return forceplain != 0;
}

void plain_digit(plain_line& line, bool one) {
    // Breaking before the 71st digit, not after the 70th, keeps a row of exactly 70 from ending in
    // a blank line.
    if (line.column == max_line) {
        pm_output_bytes(*line.out, "\n", 1);
        line.column = 0;
    }
    pm_output_bytes(*line.out, one ? "1" : "0", 1);
    line.column += 1;
}

void plain_number(plain_line& line, uint32_t value) {
    // text[0] is kept for the separator, so it goes out with the digits in one call.
    char text[16];
    int length =
        static_cast<int>(std::to_chars(text + 1, text + sizeof text, value).ptr - text - 1);
    if (line.column == 0) {
        pm_output_bytes(*line.out, text + 1, static_cast<size_t>(length));
        line.column = length;
        return;
    }
    // With 255 at column 66, 66 + 1 + 3 = 70 still fits; at column 67 the line breaks and column
    // becomes 3.
    text[0] = line.column + 1 + length > max_line ? '\n' : ' ';
    pm_output_bytes(*line.out, text, static_cast<size_t>(length) + 1);
    line.column = text[0] == '\n' ? length : line.column + 1 + length;
}

void plain_end_row(plain_line& line) {
    if (line.column > 0) pm_output_bytes(*line.out, "\n", 1);
    line.column = 0;
}
