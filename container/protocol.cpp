// The protocol registry, URL-prefix selection and the handle routines.
#include "container/protocol.h"

#include <cstring>

#include "util/memory.h"
#include "util/text.h"

namespace {

// The list is threaded through the descriptors' own next fields, so registering allocates nothing
// and a descriptor has to outlive its use here.
Protocol *protocol_head = nullptr;
ProtocolInterruptCallback interrupt_callback = protocol_never_interrupt;

constexpr int MAX_PROTOCOL_NAME = 127;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The walk holds the address of the link rather than a node, so an empty list and the end of a
// filled one are the same case.
void protocol_list_append(Protocol *protocol) {
    if (!protocol) return;
    Protocol **link = &protocol_head;
    while (*link) {
        // Registering twice would link the descriptor to itself.
        if (*link == protocol) return;
        link = &(*link)->next;
    }
    protocol->next = nullptr;
    *link = protocol;
}

Protocol *protocol_list_head() { return protocol_head; }

Protocol *protocol_find_by_name(const char *name) {
    if (!name) return nullptr;
    for (Protocol *p = protocol_head; p; p = p->next)
        if (p->name && strcmp(p->name, name) == 0) return p;
    return nullptr;
}

// The letters before the first colon name the protocol when there are at
// least two of them; anything else (a drive letter included) is a file name.
int protocol_handle_open(ProtocolHandle **out, const char *url, int flags) {
    if (!out) return ResultCode::Invalid;
    *out = nullptr;
    if (!url) return ResultCode::Invalid;
    char name[MAX_PROTOCOL_NAME + 1];
    int kept = 0;
    const char *p = url;
    // Letters beyond the buffer are skipped but still scanned, so p ends on the first non-letter
    // and the colon test below sees the real end of the prefix.
    for (; is_letter(*p); p++)
        if (kept < MAX_PROTOCOL_NAME) name[kept++] = *p;
    name[kept] = '\0';
    // "pipe:1" selects "pipe"; "C:/a.avi" has one letter before its colon and "clip.avi" stops at
    // the dot, so both select "file".
    const char *chosen = (*p == ':' && p - url >= 2) ? name : "file";
    Protocol *protocol = protocol_find_by_name(chosen);
    if (!protocol) return ResultCode::NotFound;

    size_t length = strlen(url);
    // Header and URL share one allocation, so a single memory_free releases both; the extra byte
    // holds the terminator.
    auto *handle = static_cast<ProtocolHandle *>(memory_alloc_zeroed(sizeof(ProtocolHandle) + length + 1));
    if (!handle) return ResultCode::NoMemory;
    handle->url = reinterpret_cast<char *>(handle + 1);
    memcpy(handle->url, url, length + 1);
    handle->protocol = protocol;
    handle->flags = flags;
    handle->streamed = 0;
    handle->max_write_size = 0;
    // The handle is filled in before this call, so the protocol's open can already read its fields
    // and may change them, max_write_size for instance.
    int r = protocol->open ? protocol->open(handle, url, flags) : ResultCode::NotSupported;
    // A failed open never reaches the protocol's close: its open must itself release what it
    // acquired. The caller's pointer is still null.
    if (r < 0) {
        memory_free(handle);
        return r;
    }
    *out = handle;
    return 0;
}

int protocol_handle_read(ProtocolHandle *handle, uint8_t *buffer, int size) {
    if (!handle || size < 0 || (size > 0 && !buffer)) return ResultCode::Invalid;
    // ReadWrite is a separate bit, so such handles pass this test.
    if (handle->flags & ProtocolOpenFlag::WriteOnly) return ResultCode::Io;
    if (!handle->protocol->read) return ResultCode::Io;
    return handle->protocol->read(handle, buffer, size);
}

int protocol_handle_write(ProtocolHandle *handle, const uint8_t *buffer, int size) {
    if (!handle || size < 0 || (size > 0 && !buffer)) return ResultCode::Invalid;
    // Read has the value 0 and cannot be tested as a bit, so permission to write is the presence
    // of either other mode.
    if (!(handle->flags & (ProtocolOpenFlag::WriteOnly | ProtocolOpenFlag::ReadWrite))) return ResultCode::Io;
    // An oversized write is refused whole, not split; the caller has to cut its data to the limit.
    if (handle->max_write_size && size > handle->max_write_size) return ResultCode::Io;
    if (!handle->protocol->write) return ResultCode::Io;
    return handle->protocol->write(handle, buffer, size);
}

int64_t protocol_handle_write_rows(ProtocolHandle *handle, const uint8_t *first, ptrdiff_t pitch, int width, int rows) {
    if (!handle || width < 0 || rows < 0 || (width > 0 && rows > 0 && !first)) return ResultCode::Invalid;
    if (!(handle->flags & (ProtocolOpenFlag::WriteOnly | ProtocolOpenFlag::ReadWrite))) return ResultCode::Io;
    if (handle->max_write_size || !handle->protocol->write_rows) return ResultCode::NotSupported;
    return handle->protocol->write_rows(handle, first, pitch, width, rows);
}

int64_t protocol_handle_seek(ProtocolHandle *handle, int64_t offset, int whence) {
    if (!handle) return ResultCode::Invalid;
    if (!handle->protocol->seek) return ResultCode::NotSeekable;
    return handle->protocol->seek(handle, offset, whence);
}

int64_t protocol_handle_get_size(ProtocolHandle *handle) {
    if (!handle) return ResultCode::Invalid;
    if (!handle->protocol->seek) return ResultCode::NotSeekable;
    // Protocols that do not answer the size query are measured by moving: remember the position,
    // go to the last byte, return. For 10 bytes the seek to -1 from the end gives 9, hence the + 1
    // at the end.
    int64_t size = protocol_handle_seek(handle, 0, PROTOCOL_SEEK_SIZE);
    if (size >= 0) return size;
    int64_t current = protocol_handle_seek(handle, 0, 1);
    if (current < 0) return current;
    int64_t end = protocol_handle_seek(handle, -1, 2);
    if (end < 0) return end;
    int64_t back = protocol_handle_seek(handle, current, 0);
    if (back < 0) return back;
    return end + 1;
}

// The handle must not be null here, unlike in the routines around it.
int protocol_handle_get_max_write_size(ProtocolHandle *handle) { return handle->max_write_size; }

void protocol_handle_copy_url(ProtocolHandle *handle, char *buffer, int size) {
    if (!handle || !buffer || size <= 0) return;
    text_copy_bounded(buffer, handle->url, static_cast<size_t>(size));
}

int protocol_handle_close(ProtocolHandle *handle) {
    if (!handle) return 0;
    // The handle is freed even when the protocol's close reports a failure, so it must not be used
    // or closed again whatever the result.
    int r = handle->protocol->close ? handle->protocol->close(handle) : 0;
    memory_free(handle);
    return r;
}

int protocol_check_url_exists(const char *url) {
    ProtocolHandle *handle = nullptr;
    if (protocol_handle_open(&handle, url, ProtocolOpenFlag::Read) < 0) return 0;
    protocol_handle_close(handle);
    return 1;
}

int protocol_never_interrupt() { return 0; }

void protocol_set_interrupt_callback(ProtocolInterruptCallback routine) {
    // Null is replaced here, which keeps the stored pointer callable without a check.
    interrupt_callback = routine ? routine : protocol_never_interrupt;
}

ProtocolInterruptCallback protocol_get_interrupt_callback() { return interrupt_callback; }
