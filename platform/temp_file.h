// Private temporary files.
#pragma once

// Creates a new file "<dir>/<prefix>XXXXXX" in $TMPDIR (else /tmp) for reading
// and writing, exclusively (never an existing file or a symbolic link) with mode
// 0600. Returns its descriptor, or a negative ResultCode. *name_out gets the
// file's name, allocated with memory_alloc; the caller frees it and removes the
// file. prefix may be null; it must not contain '/'.
[[nodiscard]] int platform_temp_file_create(const char *prefix, char **name_out);
