// Lists the connected probes with their properties.
//
// A client program does not live beside libpavix's data files, so it passes the installed
// "firmware" folder (PAVIX_FIRMWARE_DIR, given by the build) as the base directory.
#include <pavix/Pavix.h>

#include <cstdio>
#include <memory>

#ifndef PAVIX_FIRMWARE_DIR
#error "build with -DPAVIX_FIRMWARE_DIR=\"<the installed firmware folder>\""
#endif

static const char* text(const char* s) { return s ? s : ""; }

int main() {
    // exit() shuts the library down and deletes the object.
    struct Exit {
        void operator()(Pavix* p) const { p->exit(); }
    };
    std::unique_ptr<Pavix, Exit> pavix(createPavix());
    if (!pavix) {
        std::fprintf(stderr, "createPavix failed\n");
        return 1;
    }
    PavixProps props{PAVIX_FIRMWARE_DIR, false};
    int rc = pavix->initialize(PavixDevAll, &props);
    if (rc < 0) {
        std::fprintf(stderr, "initialize: %d %s\n", rc, pavix->getErrorDescription(rc));
        return 1;
    }
    PavixDevice** list = nullptr;
    const int count = pavix->getDeviceList(&list);
    if (count < 0) {
        std::fprintf(stderr, "getDeviceList: %d %s\n", count, pavix->getErrorDescription(count));
        return 1;
    }
    std::printf("%d probe(s)\n", count);
    for (int i = 0; i < count; ++i) {
        const PavixDevice* d = list[i];
        std::printf("%d: %s\n", i + 1, text(d->name));
        std::printf("   id %04x:%04x  serial %s  family %s\n", d->vid, d->pid, text(d->serialNumber),
                    text(d->familyName));
        std::printf("   product %s  manufacturer %s\n", text(d->product), text(d->manufacturer));
        std::printf("   location %s  protocol %s\n", text(d->location), text(d->hostProtocol));
    }
    pavix->releaseDeviceList(list);
    return 0;
}
