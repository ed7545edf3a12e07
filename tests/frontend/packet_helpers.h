// A small conversion world for the per-packet and audio path tests: output
// containers over a muxer that records what reaches it, input streams with
// in-test decoders, and the state records the driver would make.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_session.h"
#include "container/container.h"
#include "frontend/converter_state.h"

struct WrittenPacket {
    int32_t stream;
    int64_t pts;
    int64_t dts;
    uint32_t flags;
    std::vector<uint8_t> data;
};

// Every packet the recording muxers were handed, in order.
extern std::vector<WrittenPacket> written_packets;

// Writes nothing but the record; the second takes raw pictures.
extern Muxer recording_muxer;
extern Muxer recording_raw_picture_muxer;

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An output file at index converter_output_file_count, not yet started.
    Container *add_output_file(const Muxer *muxer = &recording_muxer);
    // A stream of the output with its time unit; the session gets the type.
    ContainerStream *add_output_stream(Container *output, int32_t media_type, Ratio time_unit);
    // Writes the header, which starts the streams' clocks.
    void start(Container *output);

    // An input stream of its own input container, added to the input table.
    InputStreamState *add_input(int32_t media_type, Ratio time_unit);
    // Opens the stream's decoder (set its parameters first); decoding_needed = 1.
    void open_decoder(InputStreamState *ist, const Codec *decoder);
    int input_index(const InputStreamState *ist) const;

    // An output stream record fed by ist, copied until an encoder is opened.
    OutputStreamState *add_output(Container *output, ContainerStream *stream, InputStreamState *ist);
    // Opens the stream's encoder (set its parameters first); encoding_needed = 1.
    void open_encoder(OutputStreamState *ost, const Codec *encoder);

    int process(InputStreamState *ist, Packet *packet);
    // A packet borrowing a copy of data that carries the payload padding
    // and lives as long as the test.
    Packet make_packet(const std::vector<uint8_t> &data, int64_t pts, int64_t dts, uint32_t flags = 0);

    std::vector<Container *> inputs_;
    std::vector<InputStreamState *> input_states_;
    std::vector<Container *> outputs_;
    std::vector<OutputStreamState *> output_states_;
    std::vector<std::vector<uint8_t>> payloads_;
};
