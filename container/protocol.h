// Protocols reach the bytes of a resource: a registry of descriptors chosen by
// the URL's prefix, and the handle routines every byte stream goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/common.h"

// Open modes of a ProtocolHandle (ProtocolHandle.flags).
struct ProtocolOpenFlag {
    enum : int32_t {
        Read = 0,
        WriteOnly = 0x1,
        ReadWrite = 0x2,
    };
};

// Whence of a seek that reports the total size without moving.
inline constexpr int PROTOCOL_SEEK_SIZE = 0x10000;

struct ProtocolHandle;

struct Protocol {
    const char *name;
    int (*open)(ProtocolHandle *handle, const char *url, int flags);
    int (*read)(ProtocolHandle *handle, uint8_t *buffer, int size);
    int (*write)(ProtocolHandle *handle, const uint8_t *buffer, int size);
    int64_t (*seek)(ProtocolHandle *handle, int64_t offset, int whence);  // null: not seekable
    int (*close)(ProtocolHandle *handle);
    Protocol *next;
    // Writes `rows` rows of `width` bytes, `pitch` apart, as one stream of
    // bytes without gathering them first; null when the protocol cannot.
    // Returns the bytes written, or a negative result as write does.
    int64_t (*write_rows)(ProtocolHandle *handle, const uint8_t *first, ptrdiff_t pitch, int width, int rows);
};

// One block: this header followed by the URL text.
struct ProtocolHandle {
    Protocol *protocol;
    int32_t flags;           // ProtocolOpenFlag
    int32_t streamed;        // 1 when the resource cannot seek
    int32_t max_write_size;  // 0 = no limit
    intptr_t private_state;  // file and pipe protocols: the descriptor
    char *url;               // points just behind the header, terminated
};

extern Protocol file_protocol;
extern Protocol pipe_protocol;

// Registry, in registration order. Appending a descriptor that is already
// listed does nothing.
void protocol_list_append(Protocol *protocol);
Protocol *protocol_list_head();
Protocol *protocol_find_by_name(const char *name);

[[nodiscard]] int protocol_handle_open(ProtocolHandle **out, const char *url, int flags);
int protocol_handle_read(ProtocolHandle *handle, uint8_t *buffer, int size);
int protocol_handle_write(ProtocolHandle *handle, const uint8_t *buffer, int size);
// Protocol.write_rows under write's checks; ResultCode::NotSupported when the
// protocol has none or a write-size limit asks for whole blocks.
int64_t protocol_handle_write_rows(ProtocolHandle *handle, const uint8_t *first, ptrdiff_t pitch, int width, int rows);
int64_t protocol_handle_seek(ProtocolHandle *handle, int64_t offset, int whence);
int64_t protocol_handle_get_size(ProtocolHandle *handle);
int protocol_handle_get_max_write_size(ProtocolHandle *handle);
void protocol_handle_copy_url(ProtocolHandle *handle, char *buffer, int size);
int protocol_handle_close(ProtocolHandle *handle);  // null allowed (returns 0)

// 1 when the URL opens for reading (closed again at once), else 0.
int protocol_check_url_exists(const char *url);

// Non-zero from the routine asks blocking input or output to give up; null
// installs protocol_never_interrupt.
using ProtocolInterruptCallback = int (*)();
void protocol_set_interrupt_callback(ProtocolInterruptCallback routine);
ProtocolInterruptCallback protocol_get_interrupt_callback();
int protocol_never_interrupt();

// The file and pipe protocols' routines.
[[nodiscard]] int file_protocol_open(ProtocolHandle *handle, const char *url, int flags);
int file_protocol_read(ProtocolHandle *handle, uint8_t *buffer, int size);
int file_protocol_write(ProtocolHandle *handle, const uint8_t *buffer, int size);
int64_t file_protocol_write_rows(ProtocolHandle *handle, const uint8_t *first, ptrdiff_t pitch, int width, int rows);
int64_t file_protocol_seek(ProtocolHandle *handle, int64_t offset, int whence);
int file_protocol_close(ProtocolHandle *handle);

[[nodiscard]] int pipe_protocol_open(ProtocolHandle *handle, const char *url, int flags);
int pipe_protocol_read(ProtocolHandle *handle, uint8_t *buffer, int size);
int pipe_protocol_write(ProtocolHandle *handle, const uint8_t *buffer, int size);
int pipe_protocol_close(ProtocolHandle *handle);
