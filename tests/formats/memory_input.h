// A demuxer opened over bytes in memory, and every packet it then gives, for
// tests of formats no independent tool writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "formats/format_list.h"

struct ReadPacket {
    int stream;
    int64_t pts;
    uint32_t flags;
    std::vector<uint8_t> payload;
    int64_t dts;
    bool key() const { return (flags & PacketFlag::Key) != 0; }
};

struct MemoryInput {
    std::vector<uint8_t> data;
    Container *c = nullptr;
    int result;
    MemoryInput(std::vector<uint8_t> bytes, Demuxer *demuxer) : data(std::move(bytes)) {
        format_registry_register_all();
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", demuxer, nullptr);
        if (result < 0) bytestream_close(&s);
    }
    MemoryInput(const MemoryInput &) = delete;
    MemoryInput &operator=(const MemoryInput &) = delete;
    ~MemoryInput() { container_close_input(c); }

    // The demuxer's own packets (no timestamp completion), up to its first
    // failure (a result below 0), which lands in *end; at most limit of them.
    std::vector<ReadPacket> packets(int *end = nullptr, size_t limit = 100000) {
        std::vector<ReadPacket> out;
        int r = 0;
        while (out.size() < limit) {
            Packet p{};
            r = container_read_raw_packet(c, &p);
            if (r < 0) break;
            out.push_back(
                {p.stream_number, p.pts, p.flags, std::vector<uint8_t>(p.payload, p.payload + p.payload_size), p.dts});
            packet_release(&p);
        }
        if (end) *end = r;
        return out;
    }
};
