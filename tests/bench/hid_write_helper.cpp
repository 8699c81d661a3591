// pavix-bench-write PATH HEX...: writes the bytes to a device node in one write(), as a HID
// backend does, and keeps the node open a moment (a command run under the scenario runner).
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pavix-bench-write PATH HEX...\n");
        return 2;
    }
    std::vector<unsigned char> data;
    for (int i = 2; i < argc; ++i) data.push_back(static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16)));
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    ssize_t n = write(fd, data.data(), data.size());
    usleep(100000);
    close(fd);
    return n == static_cast<ssize_t>(data.size()) ? 0 : 1;
}
