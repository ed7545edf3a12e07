/*
 * Writes test-built files to a directory named by the environment, numbering them per process so
 * that repeated names do not overwrite one another.
 */
#include "codecs/game/game_sample_helpers.h"

#include <cstdlib>
#include <fstream>

void keep_sample_file(const std::vector<uint8_t> &file, const std::string &name) {
    const char *dir = std::getenv("GAME_SAMPLE_FILES");
    if (!dir || !*dir) return;
    static int count = 0;
    const std::string path = std::string(dir) + "/" + std::to_string(count++) + "-" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
}
