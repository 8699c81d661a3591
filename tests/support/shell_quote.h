#pragma once
#include <string>

namespace renovo_test {

// `word` as one shell word.
inline std::string quote(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace renovo_test
