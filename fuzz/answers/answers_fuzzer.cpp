// Probe answers from the fuzzer: byte 0 picks the device class, the rest are the firmware's
// answers (answer_script.h). Only library exceptions may come out of a device call; anything
// else escapes the harness and ends the run.
#include "answers/answers_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pavix_fuzz::prepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pavix_fuzz::runInput(data, size);
    return 0;
}
