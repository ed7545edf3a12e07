/*
 * Checks that the registries are fully covered by fuzz targets, then replays stored inputs through
 * them in an ordinary gtest run. Directory names under the root select the target, and each file
 * inside is passed whole to fuzz::run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/fuzz_harness.h"

namespace {

TEST(FuzzTargetTest, EveryRegisteredDemuxerDecoderParserAndFilterHasATarget) {
    std::vector<std::string> missing = fuzz::uncovered_registry_entries();
    for (const std::string &m : missing) ADD_FAILURE() << "no fuzz target covers the " << m;
}

// Each file under regressions/TARGET/ once crashed, overread, hung or leaked
// in that target; the sanitizer build shows any of it coming back.
TEST(FuzzTargetTest, RegressionInputsRunCleanly) {
    namespace fs = std::filesystem;
    const fs::path root = FUZZ_REGRESSION_DIR;
    // A checkout without the directory skips the test rather than failing it.
    if (!fs::is_directory(root)) GTEST_SKIP() << "no regression inputs";
    for (const auto &dir : fs::directory_iterator(root)) {
        if (!dir.is_directory()) continue;
        const fuzz::Target *target = fuzz::find_target(dir.path().filename().c_str());
        // The assertion ends the whole test, so directories not yet visited are not replayed.
        ASSERT_NE(target, nullptr) << "regressions for an unknown target: " << dir.path();
        for (const auto &file : fs::directory_iterator(dir.path())) {
            std::ifstream in(file.path(), std::ios::binary);
            std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
            // Names the input file in the message if the run returns nonzero.
            SCOPED_TRACE(file.path().string());
            EXPECT_EQ(fuzz::run(*target, data.data(), data.size()), 0);
        }
    }
}

}  // namespace
