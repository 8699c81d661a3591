// The answer fuzzer's seed corpus and every input that once broke it, replayed through the
// same harness in the sanitizer builds. A seed must still reach deep: replaying the
// recorded answers of a real firmware opens the device.
#include "answers/answer_script.h"
#include "answers/answers_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

std::vector<uint8_t> contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AnswersReplay, SeedsAndReproducersRunClean) {
    pavix_fuzz::prepareProcess();
    auto files = filesIn(PAVIX_ANSWERS_CORPUS);
    const auto crashes = filesIn(PAVIX_ANSWERS_CRASHES);
    files.insert(files.end(), crashes.begin(), crashes.end());
    ASSERT_GE(files.size(), static_cast<size_t>(pavix_fuzz::scenario::count));
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const auto data = contents(f);
        pavix_fuzz::runInput(data.data(), data.size());
    }
}

// A seed replayed takes its answers to the end: the harness asked what the real firmware was
// asked, in the same order, so the recording still matches the device classes.
TEST(AnswersReplay, SeedsAreConsumedWhole) {
    pavix_fuzz::prepareProcess();
    for (const auto& f : filesIn(PAVIX_ANSWERS_CORPUS)) {
        if (f.filename().string().rfind("seed-", 0) != 0) continue;
        SCOPED_TRACE(f.filename().string());
        const auto data = contents(f);
        ASSERT_FALSE(data.empty());
        const auto s = static_cast<pavix_fuzz::scenario>(data[0] % static_cast<uint8_t>(pavix_fuzz::scenario::count));
        std::shared_ptr<pavix_fuzz::answer_script> script;
        pavix_fuzz::runScenario(s, [&](pavix_fuzz::scenario, const pavix_bench::probe_desc&) {
            script = std::make_shared<pavix_fuzz::answer_script>(data.data() + 1, data.size() - 1);
            return script;
        });
        EXPECT_EQ(script->consumed(), data.size() - 1);
    }
}

}  // namespace
