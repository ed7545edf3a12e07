/*
 * Builds a path from the temporary directory, the prefix and six placeholder characters, then lets
 * mkostemp fill in the placeholders and open the file. On failure the name is freed and *name_out
 * stays null.
 */
#include "platform/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/common.h"
#include "util/memory.h"

int platform_temp_file_create(const char *prefix, char **name_out) {
    if (!name_out) return ResultCode::Invalid;
    *name_out = nullptr;
    if (!prefix) prefix = "mediaconv";
    if (strchr(prefix, '/')) return ResultCode::Invalid;
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    static const char pattern[] = "XXXXXX";
    size_t dir_length = strlen(dir);
    bool add_slash = dir[dir_length - 1] != '/';
    // sizeof pattern is 7 and so includes the terminator: /tmp with mediaconv takes 4 + 1 + 9 + 7
    // = 21 bytes.
    size_t length = dir_length + add_slash + strlen(prefix) + sizeof pattern;
    char *name = static_cast<char *>(memory_alloc(length));
    if (!name) return ResultCode::NoMemory;
    strcpy(name, dir);
    if (add_slash) strcat(name, "/");
    strcat(name, prefix);
    strcat(name, pattern);
    // mkostemp creates with O_CREAT | O_EXCL and mode 0600: an existing name,
    // symbolic links included, is never opened.
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        memory_free(name);
        return error ? -error : ResultCode::Io;
    }
    *name_out = name;
    return fd;
}
