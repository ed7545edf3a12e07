/*
 * Round-trips coded packets through a real file: a muxer writes them, a demuxer reads them back
 * and the registered decoder turns them into pictures. Writing must finish and the output be
 * closed before the file is patched, kept as a sample or opened for input. Each packet is expected
 * to be consumed whole and to give one picture, which goes to the caller's check together with its
 * index.
 */
#include "game_container_helpers.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/game/game_sample_helpers.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "support/test_files.h"
#include "util/memory.h"
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace game_test {

void through_container(const std::string &name, int32_t codec_id, int width, int height, int bits_per_sample,
                       const Bytes &extra, const std::vector<Bytes> &packets,
                       const std::function<void(const CodecSession *, const Picture &, size_t)> &check,
                       const std::function<void(Bytes &)> &patch) {
    format_registry_register_all();
    const std::string path = test_support::temp_path(name);
    Container *c = container_alloc();
    // Only the path is given, so the extension in name decides which container format is tested.
    c->muxer = muxer_guess(nullptr, path.c_str(), nullptr);
    ASSERT_NE(c->muxer, nullptr);
    CodecSession *v = container_add_stream(c, 0)->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = codec_id;
    v->width = width;
    v->height = height;
    v->time_base = {1, 25};
    v->bits_per_sample = bits_per_sample;
    Bytes extra_copy = extra;
    if (!extra_copy.empty()) {
        // The session merely points into this local vector, which frees its own memory; that is
        // why the pointer and size are cleared again before the container is closed.
        v->extra_data = extra_copy.data();
        v->extra_data_size = int(extra_copy.size());
    }
    ASSERT_EQ(container_set_output_parameters(c, nullptr), 0);
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, path.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    for (const Bytes &packet : packets) {
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(packet.data());
        p.payload_size = int(packet.size());
        p.flags = PacketFlag::Key;
        ASSERT_EQ(container_write_interleaved(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    v->extra_data = nullptr;
    v->extra_data_size = 0;
    container_close_output(c);
    if (patch) {
        std::string text = test_support::read_text(path);
        Bytes file(text.begin(), text.end());
        // The whole file is rewritten from the vector, so a patch may change its length as well as
        // its bytes.
        patch(file);
        test_support::write_file(path, std::string(file.begin(), file.end()));
    }

    {
        const std::string text = test_support::read_text(path);
        // Kept after the patch, so the sample matches what the demuxer reads below.
        keep_sample_file(Bytes(text.begin(), text.end()), name);
    }
    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, path.c_str(), nullptr, 0, nullptr), 0);
    ASSERT_EQ(in->stream_count, 1u);
    CodecSession *s = in->streams[0]->codec_session;
    ASSERT_EQ(s->codec_id, codec_id);
    ASSERT_EQ(codec_session_open(s, codec_registry_find_decoder(codec_id)), 0);
    size_t index = 0;
    // The release sits in the loop step, so the payload stays valid while the picture is decoded
    // and checked.
    for (Packet p{}; container_read_frame(in, &p) == 0; packet_release(&p)) {
        Picture picture{};
        int got = 0;
        EXPECT_EQ(codec_session_decode_video(s, &picture, &got, p.payload, p.payload_size), p.payload_size);
        EXPECT_GT(got, 0);
        if (got) check(s, picture, index++);
    }
    // The index moves only when a picture comes, so a lost packet or a missing picture shows up
    // here.
    EXPECT_EQ(index, packets.size());
    codec_session_close(s);
    container_close_input(in);
}

}  // namespace game_test
