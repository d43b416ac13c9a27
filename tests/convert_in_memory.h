// Runs whole conversions in-process, on bytes in memory.
#pragma once

#include "driver.h"
#include "init.h"
#include "input.h"
#include "output.h"
#include "report.h"

#include <string>
#include <vector>

struct conversion {
    int status = 0;      // what main() would return
    std::string output;  // bytes written to the output
    std::string message; // the fatal message, without the program-name prefix
};

inline conversion convert_in_memory(const std::vector<unsigned char>& file, bool plain = false) {
    conversion result;
    pm_reset_options();
    pm_plain_output = plain;
    pm_quiet = true;
    try {
        pm_input_ptr in = pm_open_memory(file.data(), file.size(), "test.img");
        pm_output out = pm_memory_output(&result.output);
        convert_ileaf(*in, out);
    } catch (const pm_exit& stop) {
        result.status = stop.status;
        result.message = stop.message;
    }
    pm_reset_options();
    return result;
}
