// The file protocol over POSIX descriptors.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "container/protocol.h"

namespace {

constexpr char FILE_PREFIX[] = "file:";

int descriptor(ProtocolHandle *handle) { return static_cast<int>(handle->private_state); }

// EPERM (an immutable file or directory) would read as -1, every layer's
// "failed, already said why"; it is reported as the refusal it is.
int error_result() {
    if (errno == EPERM) return -EACCES;
    return errno > 0 ? -errno : ResultCode::Io;
}

}  // namespace

Protocol file_protocol = {
    "file",  file_protocol_open,  file_protocol_read, file_protocol_write, file_protocol_seek, file_protocol_close,
    nullptr, file_protocol_write_rows,
};

int file_protocol_open(ProtocolHandle *handle, const char *url, int flags) {
    if (strncmp(url, FILE_PREFIX, sizeof FILE_PREFIX - 1) == 0) url += sizeof FILE_PREFIX - 1;
    int mode;
    if (flags & ProtocolOpenFlag::ReadWrite)
        mode = O_RDWR | O_CREAT | O_TRUNC;
    else if (flags & ProtocolOpenFlag::WriteOnly)
        mode = O_WRONLY | O_CREAT | O_TRUNC;
    else
        mode = O_RDONLY;
    int fd;
    do {
        fd = open(url, mode, 0666);
    } while (fd < 0 && errno == EINTR);
    // The platform's reason (permission, a directory, a read-only disk...)
    // goes up to the caller's message; a missing file is NotFound as before.
    if (fd < 0) return error_result();
    // A directory opens for reading but yields no bytes, which the probe
    // would take for a file of no known format.
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        return -EISDIR;
    }
    handle->private_state = fd;
    return 0;
}

int file_protocol_read(ProtocolHandle *handle, uint8_t *buffer, int size) {
    if (size < 0) return ResultCode::Invalid;
    for (;;) {
        ssize_t n = read(descriptor(handle), buffer, static_cast<size_t>(size));
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return error_result();
        // A stop signal must end a read that blocks on an idle pipe or FIFO.
        if (protocol_get_interrupt_callback()()) return -EINTR;
    }
}

// Writes everything unless the platform fails; a failure after some bytes
// went out reports the count written.
int file_protocol_write(ProtocolHandle *handle, const uint8_t *buffer, int size) {
    if (size < 0) return ResultCode::Invalid;
    int done = 0;
    while (done < size) {
        ssize_t n = write(descriptor(handle), buffer + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : error_result();
        }
        if (n == 0) return done > 0 ? done : ResultCode::Io;
        done += static_cast<int>(n);
    }
    return done;
}

// The rows go out in gathered writes of up to 1024 rows, straight from the
// caller's memory; a short write resumes inside the row it stopped in. A
// failure after some bytes went out reports the count written.
int64_t file_protocol_write_rows(ProtocolHandle *handle, const uint8_t *first, ptrdiff_t pitch, int width, int rows) {
    if (width < 0 || rows < 0) return ResultCode::Invalid;
    constexpr int kGroup = 1024;
    iovec parts[kGroup];
    int64_t done = 0;
    for (int row = 0; row < rows && width > 0;) {
        const int count = rows - row < kGroup ? rows - row : kGroup;
        for (int i = 0; i < count; i++) {
            parts[i].iov_base = const_cast<uint8_t *>(first + (row + i) * pitch);
            parts[i].iov_len = static_cast<size_t>(width);
        }
        iovec *next = parts;
        int left = count;
        while (left > 0) {
            const ssize_t n = writev(descriptor(handle), next, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? done : error_result();
            }
            if (n == 0) return done > 0 ? done : int64_t{ResultCode::Io};
            done += n;
            size_t taken = static_cast<size_t>(n);
            while (left > 0 && taken >= next->iov_len) {
                taken -= next->iov_len;
                next++;
                left--;
            }
            if (left > 0) {
                next->iov_base = static_cast<uint8_t *>(next->iov_base) + taken;
                next->iov_len -= taken;
            }
        }
        row += count;
    }
    return done;
}

// The size query is answered from the file's status for regular files; for
// anything else it is refused so that callers fall back to seeking to the end.
int64_t file_protocol_seek(ProtocolHandle *handle, int64_t offset, int whence) {
    if (whence == PROTOCOL_SEEK_SIZE) {
        struct stat st;
        if (fstat(descriptor(handle), &st) < 0) return error_result();
        if (!S_ISREG(st.st_mode)) return ResultCode::Invalid;
        return st.st_size;
    }
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return ResultCode::Invalid;
    off64_t r = lseek64(descriptor(handle), offset, whence);
    if (r < 0) return error_result();
    return r;
}

int file_protocol_close(ProtocolHandle *handle) {
    if (close(descriptor(handle)) < 0) return error_result();
    return 0;
}
