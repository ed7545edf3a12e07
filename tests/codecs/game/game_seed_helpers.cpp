/*
 * Turns one stream of a test-built file into a fuzz seed: a 22-byte header of session parameters,
 * then the extra data, then the packets with a separator between them. Nothing happens unless the
 * environment names a directory.
 */
#include "codecs/game/game_seed_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "codec/codec_session.h"
#include "formats/memory_input.h"

void write_game_fuzz_seed(const std::vector<uint8_t> &file, Demuxer *demuxer, int media_type, const char *target,
                          const char *name) {
    const char *dir = std::getenv("GAME_FUZZ_SEEDS");
    if (!dir) return;
    MemoryInput in(file, demuxer);
    ASSERT_EQ(in.result, 0);
    // Read first: some demuxers make their streams as the packets come.
    const std::vector<ReadPacket> packets = in.packets();
    int stream = -1;
    for (uint32_t i = 0; i < in.c->stream_count && stream < 0; i++)
        if (in.c->streams[i]->codec_session->media_type == media_type) stream = int(i);
    ASSERT_GE(stream, 0);
    const CodecSession *s = in.c->streams[stream]->codec_session;
    // Starts zeroed, so header bytes that are not set below stay 0; put stores its values lowest
    // byte first.
    std::vector<uint8_t> out(22, 0);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int b = 0; b < bytes; b++) out[at + b] = uint8_t(v >> (8 * b));
    };
    // Clamped because the length field at offset 20 has just two bytes; the same clamped count is
    // copied after the header, so the two agree.
    const int extra = s->extra_data ? std::min(s->extra_data_size, 0xFFFF) : 0;
    out[1] = uint8_t((extra ? 1 : 0) | 4);
    put(2, uint32_t(s->sample_rate), 4);
    put(6, uint32_t(s->channels), 2);
    out[8] = uint8_t(s->bits_per_sample);
    out[9] = uint8_t(s->pixel_layout);
    put(10, uint32_t(s->block_align), 2);
    put(12, uint32_t(s->width), 2);
    put(14, uint32_t(s->height), 2);
    put(20, uint32_t(extra), 2);
    out.insert(out.end(), s->extra_data, s->extra_data + extra);
    bool first = true;
    for (const ReadPacket &p : packets) {
        if (p.stream != stream) continue;
        // The tag goes between packets only, so a stream with one packet carries none.
        if (!first) out.insert(out.end(), {'F', 'U', 'Z', 'Z', '-', 'T', 'A', 'G'});
        first = false;
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    const std::filesystem::path folder = std::filesystem::path(dir) / target;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
}
