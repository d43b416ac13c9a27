// The message of the fatal error an action raises, or "" when it returns.
#pragma once

#include "report.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

inline std::string fatal_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const pm_exit& stop) {
        EXPECT_EQ(stop.status, pm_status_failure);
        return stop.message;
    }
    return "";
}
