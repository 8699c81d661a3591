// A case table that shows a char passed to tolower() as it is.
//
// tolower() is defined only for EOF and the values of unsigned char; a plain char holding a
// byte >= 0x80 is negative. glibc's table answers such an argument like the unsigned byte,
// so a case-blind comparison that forgets the cast works here by luck. An executable that
// links this file answers every such argument with '?' instead: names lowered through a
// plain char then no longer keep their high bytes apart, and the test comparing them fails.
// Both ways in are covered: the inline form (it reads __ctype_tolower_loc's table) and the
// out-of-line call. Only the C locale's mapping is served: these tests never change it.
#include <cstdint>

namespace {

struct case_table {
    int32_t values[384];  // indexes -128 .. 255
};

constexpr case_table makeTable() {
    case_table t{};
    for (int c = -128; c < 256; ++c) {
        int32_t v = c;
        if (c >= 'A' && c <= 'Z') v = c - 'A' + 'a';
        else if (c < -1) v = '?';  // -1 is EOF and stays itself
        t.values[c + 128] = v;
    }
    return t;
}

constexpr case_table g_table = makeTable();
const int32_t* g_origin = g_table.values + 128;

}  // namespace

extern "C" const int32_t** __ctype_tolower_loc() noexcept { return &g_origin; }

extern "C" int tolower(int c) noexcept { return c >= -128 && c < 256 ? g_origin[c] : c; }
