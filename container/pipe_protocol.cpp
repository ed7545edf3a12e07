// The pipe protocol over standard input and standard output.
#include <unistd.h>

#include "container/protocol.h"

Protocol pipe_protocol = {
    "pipe",        pipe_protocol_open, pipe_protocol_read, pipe_protocol_write, nullptr, pipe_protocol_close, nullptr,
    file_protocol_write_rows,
};

// Either write mode makes the byte stream a writer, so both go to standard
// output; reading comes from standard input. Binary mode is the default here.
int pipe_protocol_open(ProtocolHandle *handle, const char *, int flags) {
    bool writing = (flags & (ProtocolOpenFlag::WriteOnly | ProtocolOpenFlag::ReadWrite)) != 0;
    handle->private_state = writing ? STDOUT_FILENO : STDIN_FILENO;
    handle->streamed = 1;
    return 0;
}

int pipe_protocol_read(ProtocolHandle *handle, uint8_t *buffer, int size) {
    return file_protocol_read(handle, buffer, size);
}

int pipe_protocol_write(ProtocolHandle *handle, const uint8_t *buffer, int size) {
    return file_protocol_write(handle, buffer, size);
}

// Standard input and output stay open.
int pipe_protocol_close(ProtocolHandle *) { return 0; }
