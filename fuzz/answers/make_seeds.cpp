// Writes the seed corpus: for each device class, the answers the bench's real firmware model
// gives to the harness's calls, in the answer script's form. Replayed, a seed opens the
// device, reaches its interfaces (or, for the bootloader, runs the whole session).
//   fuzz_answers_seeds <dir>
#include "answers/answer_script.h"
#include "answers/answers_harness.h"
#include "model/bootloader_model.h"
#include "model/daplink_model.h"
#include "model/tallvex2_model.h"
#include "model/tallvex3_model.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    pavix_fuzz::prepareProcess();
    using pavix_fuzz::scenario;
    for (uint8_t i = 0; i < static_cast<uint8_t>(scenario::count); ++i) {
        const auto s = static_cast<scenario>(i);
        pavix_bench::bytes script{i};
        pavix_fuzz::runScenario(s, [&](scenario, const pavix_bench::probe_desc& desc)
                                       -> std::shared_ptr<pavix_bench::firmware_model> {
            std::shared_ptr<pavix_bench::firmware_model> real;
            switch (s) {
            case scenario::tl2: real = std::make_shared<pavix_bench::tallvex2_model>(&desc); break;
            case scenario::daplink: real = std::make_shared<pavix_bench::daplink_model>(&desc); break;
            case scenario::bootloader: real = std::make_shared<pavix_bench::bootloader_model>(); break;
            default: real = std::make_shared<pavix_bench::tallvex3_model>(&desc); break;
            }
            return std::make_shared<pavix_fuzz::answer_recorder>(real, script);
        });
        const std::string path = std::string(argv[1]) + "/seed-" + pavix_fuzz::scenarioName(s);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(script.data()),
                                                    static_cast<std::streamsize>(script.size()));
        std::printf("%s: %zu bytes\n", path.c_str(), script.size());
    }
    return 0;
}
