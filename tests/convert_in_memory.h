// Runs whole conversions in-process, on bytes in memory or a named file.
#pragma once

#include "driver.h"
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

// One whole conversion from the stream open_input() returns, as main() runs it.
enum class output_format { raw, plain, png };

template <class open_function>
conversion convert_stream(open_function open_input, output_format format,
                          png_effort effort = png_effort::normal) {
    conversion result;
    conversion_options options;
    options.plain = format == output_format::plain;
    options.png = format == output_format::png;
    options.effort = effort;
    pm_quiet = true;
    try {
        pm_input_ptr in = open_input();
        pm_output out = pm_memory_output(&result.output);
        convert_ileaf(*in, out, options);
        pm_close(*in);
    } catch (const pm_exit& stop) {
        result.status = stop.status;
        result.message = stop.message;
    }
    pm_quiet = false;
    return result;
}

template <class open_function>
conversion convert_stream(open_function open_input, bool plain = false) {
    return convert_stream(open_input, plain ? output_format::plain : output_format::raw);
}

inline conversion convert_in_memory(const std::vector<unsigned char>& file, output_format format,
                                    png_effort effort = png_effort::normal) {
    return convert_stream([&] { return pm_open_memory(file.data(), file.size(), "test.img"); },
                          format, effort);
}

inline conversion convert_in_memory(const std::vector<unsigned char>& file, bool plain = false) {
    return convert_in_memory(file, plain ? output_format::plain : output_format::raw);
}

inline conversion convert_named_file(const std::string& path) {
    return convert_stream([&] { return pm_openr(path.c_str()); });
}
