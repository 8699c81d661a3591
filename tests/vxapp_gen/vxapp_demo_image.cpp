// Writes a full-size third-generation probe image: vxapp-demo-image <path> <major> <minor> <build>.
// The demo script puts it into a firmware folder of its own, so the demo probes have something
// to be updated to; nothing of it ships.
#include "vxapp_gen/vxapp_gen.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <path> <major> <minor> <build>\n", argv[0]);
        return 2;
    }
    try {
        pavix_test::vxapp::tallvex_options o;
        o.major = static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 0));
        o.minor = static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 0));
        o.build = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 0));
        pavix_test::vxapp::tallvexImage(o).write(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
