// Names parameterized cases after their own name field.
#pragma once

#include <gtest/gtest.h>
#include <string>

struct case_name {
    template <class param_type>
    std::string operator()(const testing::TestParamInfo<param_type>& param_info) const {
        std::string name = param_info.param.name;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    }
};
