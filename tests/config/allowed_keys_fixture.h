// The 105 command keys every window may call, written out by hand so that a
// slip in the grants or in the catalog cannot agree with itself.
#pragma once

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> allowed_key_fixture() {
    std::ifstream in(TARNWICK_TEST_FIXTURES "/allowed_command_keys.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) keys.push_back(line);
    }
    return keys;
}
