// Lines of folder records as earlier versions wrote them, for the tests that read them back.
#pragma once

#include "../output_files/text_hash.h"

#include <string>

// 1.10.0's line: a check of the rest (the record's own seed), then name, path and identity.
inline std::string line_of_1_10(const std::string& fields) {
    uint64_t check = hash_text(fields, 0x696c656166726563u);
    static const char hex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 0; i < 16; ++i) text[static_cast<size_t>(15 - i)] = hex[(check >> (4 * i)) & 15];
    return text + "\t" + fields;
}
