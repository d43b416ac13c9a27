#include "report.h"

#include "init.h"
#include "system.h"

#include <cstring>

bool pm_quiet = false;

void pm_error(const std::string& message) {
    throw pm_exit{pm_status_failure, message};
}

void pm_usage(const char* synopsis) {
    std::string problem = pm_refused_option.empty()
                              ? "too many arguments"
                              : "unrecognized option '" + pm_refused_option + "'";
    throw pm_exit{pm_status_usage, problem + "; usage: " + pm_program_name + " [OPTION]... " +
                                       synopsis + " (try '" + pm_program_name + " --help')"};
}

void pm_message(const std::string& message) {
    if (!pm_quiet) pm_report_line(message);
}

void pm_report_line(const std::string& message) {
    std::string line = std::string(pm_program_name) + ": " + message + "\n";
    // A failure leaves nowhere to report to.
    pm_system_write_all(pm_stderr_fd, line.data(), line.size());
}

std::string pm_printable(const char* text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string pm_system_reason(int error_number) {
    return std::strerror(error_number);
}
