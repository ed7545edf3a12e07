/*
 * Provides the state that per-packet tests convert with: muxers whose packet callback appends to
 * written_packets, and a fixture that fills the converter's global tables. A test creates
 * containers and streams, sets codec parameters, opens the codecs, writes the output header and
 * then calls process, which passes the input record and the output records to
 * converter_process_packet. The fixture's vectors remember what was allocated so that TearDown can
 * release it, records before the containers their streams belong to.
 */
#include "frontend/packet_helpers.h"

#include <cstring>

#include "codec/codec_calls.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/resampler.h"
#include "container/output.h"
#include "frontend/audio_output.h"
#include "frontend/packet_process.h"
#include "frontend/settings.h"
#include "scaler/image_scaler.h"
#include "util/byte_fifo.h"
#include "util/memory.h"

std::vector<WrittenPacket> written_packets;

namespace {

// The payload bytes are copied, so tests can read them after the packet is gone. For a raw picture
// the payload is a record of plane pointers, so the samples themselves are not copied.
int record_packet(Container *, Packet *packet) {
    WrittenPacket w{packet->stream_number, packet->pts, packet->dts, packet->flags, {}};
    if (packet->payload && packet->payload_size > 0)
        w.data.assign(packet->payload, packet->payload + packet->payload_size);
    written_packets.push_back(std::move(w));
    return 0;
}

constexpr int kVideoBufferSize = 1 << 20;

}  // namespace

Muxer recording_muxer = {
    "recording", "recording test muxer", nullptr, nullptr, 0,       0,      0, nullptr, record_packet,
    nullptr,     FormatFlag::NoFile,     nullptr, nullptr, nullptr, nullptr};
Muxer recording_raw_picture_muxer = {"recording_raw",
                                     "recording raw-picture test muxer",
                                     nullptr,
                                     nullptr,
                                     0,
                                     0,
                                     0,
                                     nullptr,
                                     record_packet,
                                     nullptr,
                                     FormatFlag::NoFile | FormatFlag::RawPicture,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

void ConversionTest::SetUp() {
    converter_settings_reset();
    written_packets.clear();
    // Tests compare these counters with exact totals, so a count left over from an earlier test
    // would fail them.
    converter_video_bytes = converter_audio_bytes = 0;
    converter_dropped_frames = converter_duplicated_frames = 0;
    converter_write_failures = converter_first_write_error = 0;
    converter_video_buffer = static_cast<uint8_t *>(memory_alloc(kVideoBufferSize));
    converter_video_buffer_size = kVideoBufferSize;
    // The index is the media type itself, so a test can reach a holder as
    // converter_option_holders[MediaType::Video].
    for (int t = 0; t < 4; t++) converter_option_holders[t] = codec_session_alloc_for_type(t);
}

void ConversionTest::TearDown() {
    // These loops reach the codec sessions through the containers' streams, so they must finish
    // before container_free below.
    for (OutputStreamState *ost : output_states_) {
        CodecSession *enc = ost->stream->codec_session;
        // A copied stream has no codec opened and so nothing to close.
        if (enc->codec) codec_session_close(enc);
        byte_fifo_free(&ost->sample_fifo);
        memory_free(ost->work_picture.planes[0]);
        image_scaler_free(ost->scaler);
        audio_resampler_free(ost->resampler);
        memory_free(ost);
    }
    for (InputStreamState *ist : input_states_) {
        CodecSession *dec = ist->stream->codec_session;
        if (dec->codec) codec_session_close(dec);
        memory_free(ist);
    }
    converter_packet_buffers_free();
    converter_audio_buffers_free();
    for (Container *c : outputs_) container_free(c);
    for (Container *c : inputs_) container_free(c);
    // The slots are only cleared. A test that puts filters here closes them itself.
    for (int f = 0; f < CONVERTER_MAX_FILES; f++)
        for (int s = 0; s < CONVERTER_MAX_STREAMS_PER_FILE; s++) converter_stream_filters[f][s] = nullptr;
    memory_free_and_clear(&converter_video_buffer);
    for (int t = 0; t < 4; t++) memory_free_and_clear(&converter_option_holders[t]);
    if (converter_video_stats_file) {
        fclose(converter_video_stats_file);
        converter_video_stats_file = nullptr;
    }
    converter_settings_reset();
}

Container *ConversionTest::add_output_file(const Muxer *muxer) {
    Container *c = container_alloc();
    c->muxer = muxer;
    converter_output_files[converter_output_file_count++] = c;
    outputs_.push_back(c);
    return c;
}

ContainerStream *ConversionTest::add_output_stream(Container *output, int32_t media_type, Ratio time_unit) {
    ContainerStream *st = container_add_stream(output, int(output->stream_count));
    codec_session_set_defaults_for_type(st->codec_session, media_type);
    st->codec_session->media_type = media_type;
    container_stream_set_time_unit(st, 64, time_unit.num, time_unit.den);
    return st;
}

// A failed ASSERT_EQ returns from this function only, so the calling test runs on, marked as
// failed.
void ConversionTest::start(Container *output) { ASSERT_EQ(container_write_header(output), 0); }

InputStreamState *ConversionTest::add_input(int32_t media_type, Ratio time_unit) {
    Container *c = container_alloc();
    inputs_.push_back(c);
    ContainerStream *st = container_add_stream(c, 0);
    codec_session_set_defaults_for_type(st->codec_session, media_type);
    st->codec_session->media_type = media_type;
    container_stream_set_time_unit(st, 64, time_unit.num, time_unit.den);
    // Zeroed memory leaves next_pts_us at 0 unless the test sets another starting clock.
    auto *ist = static_cast<InputStreamState *>(memory_alloc_zeroed(sizeof(InputStreamState)));
    ist->file_index = int(inputs_.size()) - 1;
    ist->stream = st;
    ist->at_start = 1;
    input_states_.push_back(ist);
    return ist;
}

void ConversionTest::open_decoder(InputStreamState *ist, const Codec *decoder) {
    ist->decoding_needed = 1;
    ASSERT_EQ(codec_session_open(ist->stream->codec_session, decoder), 0);
}

void ConversionTest::open_encoder(OutputStreamState *ost, const Codec *encoder) {
    ost->encoding_needed = 1;
    ASSERT_EQ(codec_session_open(ost->stream->codec_session, encoder), 0);
}

int ConversionTest::input_index(const InputStreamState *ist) const {
    for (size_t i = 0; i < input_states_.size(); i++)
        if (input_states_[i] == ist) return int(i);
    return -1;
}

OutputStreamState *ConversionTest::add_output(Container *output, ContainerStream *stream, InputStreamState *ist) {
    auto *ost = static_cast<OutputStreamState *>(memory_alloc_zeroed(sizeof(OutputStreamState)));
    // If the container is not in the table, the zeroed file_index stays 0.
    for (int i = 0; i < converter_output_file_count; i++)
        if (converter_output_files[i] == output) ost->file_index = i;
    ost->stream_index = stream->index;
    ost->source_index = input_index(ist);
    ost->stream = stream;
    ost->sync_source = ist;
    picture_set_defaults(&ost->work_picture);
    // EXPECT_EQ, because the ASSERT forms need a function that returns void.
    EXPECT_EQ(byte_fifo_init(&ost->sample_fifo, CONVERTER_SAMPLE_FIFO_SIZE), 0);
    output_states_.push_back(ost);
    return ost;
}

// A null packet asks for draining at the end of the input. An ist that add_input did not make is
// passed with index -1.
int ConversionTest::process(InputStreamState *ist, Packet *packet) {
    return converter_process_packet(ist, input_index(ist), output_states_.data(), int(output_states_.size()), packet);
}

Packet ConversionTest::make_packet(const std::vector<uint8_t> &data, int64_t pts, int64_t dts, uint32_t flags) {
    std::vector<uint8_t> padded(data);
    // payload_size leaves the padding out: 5 bytes of data give a size of 5 in a buffer of 5 +
    // PACKET_PADDING_SIZE.
    padded.resize(data.size() + PACKET_PADDING_SIZE, 0);
    // Growing payloads_ moves the inner vectors but not their heap blocks, so the pointers in
    // earlier packets stay valid.
    payloads_.push_back(std::move(padded));
    Packet p;
    packet_init(&p);
    p.payload = payloads_.back().data();
    p.payload_size = int(data.size());
    p.pts = pts;
    p.dts = dts;
    p.flags = flags;
    return p;
}
