/*
 * Serves a byte vector to a container through a read callback alone. Opening again drops the
 * earlier container and starts from the first byte.
 */
#include "pipe_helpers.h"

#include <algorithm>
#include <cstring>

#include "formats/format_list.h"
#include "container/input_open.h"

int PipeInput::read(void *backend, uint8_t *buffer, int size) {
    auto *self = static_cast<PipeInput *>(backend);
    // A negative size counts as 0, and at the end of the data the result is 0.
    const size_t n = std::min(size_t(std::max(size, 0)), self->data_.size() - self->at_);
    std::memcpy(buffer, self->data_.data() + self->at_, n);
    self->at_ += n;
    return static_cast<int>(n);
}

int PipeInput::open(const Demuxer *demuxer, const ContainerParameters *parameters) {
    close();
    format_registry_register_all();
    at_ = 0;
    ByteStream s{};
    int r = bytestream_init(&s, buffer_, sizeof buffer_, 0, this, read, nullptr, nullptr);
    if (r < 0) return r;
    // Set before the open, which may already read.
    s.streamed = 1;
    r = container_open_input_stream(&container_, &s, "pipe:", demuxer, parameters);
    if (r < 0) bytestream_close(&s);
    return r;
}

void PipeInput::close() {
    container_close_input(container_);
    container_ = nullptr;
}
