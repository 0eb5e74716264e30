// The web-platform-tests URL data kept in tests/data/url, read for the URL tests.
#pragma once

#include "ground/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zv::testing {

// The named file's array of cases; a test failure and an empty array when it cannot be read.
inline json load_url_data(const std::string& name) {
    const std::string path = std::string(ZV_SOURCE_DIR) + "/tests/data/url/" + name;
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    JsonError error;
    auto value = parse_json(text, &error);
    if (!value || !value->is_array() || value->empty()) {
        ADD_FAILURE() << "cannot read " << path << ": " << error.text();
        return json::array();
    }
    return *value;
}

}  // namespace zv::testing
