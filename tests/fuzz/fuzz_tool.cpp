// The fuzz build's helper: lists the targets, checks that they cover the
// registries, makes decoder, parser and filter seeds from media files, and
// replays inputs without libFuzzer.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_harness.h"

namespace {

// Returns 2 so that main can hand it on as the exit status, apart from the 1 used for missing
// coverage or an empty seed.
int usage() {
    std::fprintf(stderr,
                 "usage: fuzz_tool list\n"
                 "       fuzz_tool check\n"
                 "       fuzz_tool members TARGET\n"
                 "       fuzz_tool seed TARGET MEDIA_FILE OUTPUT [MAX_BYTES]\n"
                 "       fuzz_tool replay TARGET FILE_OR_DIRECTORY...\n");
    return 2;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const char *command = argv[1];
    if (std::strcmp(command, "list") == 0) {
        for (const fuzz::Target &t : fuzz::targets()) std::printf("%s\n", t.name);
        return 0;
    }
    if (std::strcmp(command, "check") == 0) {
        auto missing = fuzz::uncovered_registry_entries();
        for (const std::string &m : missing) std::fprintf(stderr, "no fuzz target covers the %s\n", m.c_str());
        return missing.empty() ? 0 : 1;
    }
    // The remaining commands take a target in argv[2], so it is resolved once here; an unknown
    // target is reported before an unknown command is.
    if (argc < 3) return usage();
    const fuzz::Target *target = fuzz::find_target(argv[2]);
    if (!target) {
        std::fprintf(stderr, "unknown target %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(command, "members") == 0) {
        for (const std::string &m : fuzz::members_of(*target)) std::printf("%s\n", m.c_str());
        return 0;
    }
    if (std::strcmp(command, "seed") == 0) {
        if (argc < 5) return usage();
        // The limit is 65536 bytes when no sixth argv entry is given.
        size_t max_bytes = argc > 5 ? size_t(std::atol(argv[5])) : 65536;
        std::vector<uint8_t> seed = fuzz::make_session_seed(*target, argv[3], max_bytes);
        // Returning before the output stream is built leaves an existing output file untouched
        // when no seed could be made.
        if (seed.empty()) return 1;
        std::ofstream(argv[4], std::ios::binary)
            .write(reinterpret_cast<const char *>(seed.data()), std::streamsize(seed.size()));
        return 0;
    }
    // Without a path the condition fails and control falls through to the usage text.
    if (std::strcmp(command, "replay") == 0 && argc >= 4) {
        for (int i = 3; i < argc; i++) {
            std::vector<std::filesystem::path> files;
            // A directory is read one level deep and only its regular files are taken, while a
            // path named directly is used as it stands.
            if (std::filesystem::is_directory(argv[i])) {
                for (const auto &e : std::filesystem::directory_iterator(argv[i]))
                    if (e.is_regular_file()) files.push_back(e.path());
            } else {
                files.emplace_back(argv[i]);
            }
            for (const auto &f : files) {
                std::vector<uint8_t> data = read_file(f);
                // The result is not looked at, so the exit status is 0 once the inputs have all
                // come back.
                fuzz::run(*target, data.data(), data.size());
            }
        }
        return 0;
    }
    return usage();
}
