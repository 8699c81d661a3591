// Loads arbitrary bytes as a unique-ID database against the shipped schema. Any outcome but a
// std::runtime_error or a loaded database is a finding.
#include "uiddb.h"

#include <xercesc/util/PlatformUtils.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const std::string& inputPath() {
    static const std::string path = [] {
        char name[] = "/tmp/pavix-fuzz-uiddb-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        return std::string(name);
    }();
    return path;
}

struct remove_at_exit {
    ~remove_at_exit() { std::remove(inputPath().c_str()); }
} g_cleanup;

}  // namespace

// One extra reference keeps the Xerces platform up between inputs, so each run measures
// the reader, not the platform start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xercesc::XMLPlatformUtils::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(inputPath().c_str(), "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        morvane::updater::uiddb db(inputPath(), PAVIX_UIDDB_SCHEMA);
        for (const std::string& id : db.getUidSetList())
            if (db.getHwidOfUidSet(id) < 0 || !db.isUidSetExist(id)) abort();
        for (const std::string& id : db.getUidClearList())
            if (db.getHwidOfUidClear(id) < 0) abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
