// A file's bytes served the way standard input serves them: in order, with no
// seeking and no size, for opening a demuxer as `-i -` does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/bytestream.h"
#include "container/container.h"

class PipeInput {
public:
    explicit PipeInput(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
    PipeInput(const PipeInput &) = delete;
    PipeInput &operator=(const PipeInput &) = delete;
    ~PipeInput() { close(); }

    // Opens the container over the pipe; the result of the open.
    int open(const Demuxer *demuxer, const ContainerParameters *parameters = nullptr);
    void close();
    Container *container() const { return container_; }
    // Bytes taken from the pipe so far.
    size_t consumed() const { return at_; }

private:
    static int read(void *backend, uint8_t *buffer, int size);

    std::vector<uint8_t> data_;
    size_t at_ = 0;
    uint8_t buffer_[BYTESTREAM_DEFAULT_BUFFER_SIZE];
    Container *container_ = nullptr;
};
