// FLV and SWF reading of files built here byte by byte from the two
// layouts: the corners of the tag and metadata syntax, lengths that lie, and
// the muxers' tags read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "formats/flv.h"
#include "formats/format_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first, and drops whatever lies above them: put_be(b,
// 0x0102, 3) gives 00 01 02. FLV and AMF fields use this order, SWF fields the one of put_le.
void put_be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(Bytes &b, const std::string &t) { b.insert(b.end(), t.begin(), t.end()); }

// Bit 0 of flags announces video and bit 2 audio, so the tests pass 1, 4 or 0 for neither. The 9
// is the header's own length, after which the first previous-size field follows.
Bytes flv_header(int flags) {
    Bytes b = {'F', 'L', 'V', 1, static_cast<uint8_t>(flags)};
    put_be(b, 9, 4);
    return b;
}

// A tag with the size of the tag before it in front.
void put_tag(Bytes &b, int type, uint32_t timestamp, const Bytes &data, uint32_t previous_size) {
    put_be(b, previous_size, 4);
    b.push_back(static_cast<uint8_t>(type));
    put_be(b, data.size(), 3);
    // The timestamp is stored out of order: its low 24 bits first, then the top byte by itself.
    // 0x01000123 becomes 00 01 23 01.
    put_be(b, timestamp & 0xFFFFFF, 3);
    b.push_back(static_cast<uint8_t>(timestamp >> 24));
    // The stream id, zero in FLV, completes the 11-byte tag header: type 1, size 3, time 3 + 1, id
    // 3.
    put_be(b, 0, 3);
    b.insert(b.end(), data.begin(), data.end());
}

// An FLV file of tags, each tag's size written behind it.
struct FlvFile {
    Bytes bytes;
    // Zero until the first tag is added, which is the previous size the format wants in front of
    // that tag.
    uint32_t last = 0;
    explicit FlvFile(int flags) : bytes(flv_header(flags)) {}
    FlvFile &tag(int type, uint32_t timestamp, const Bytes &data) {
        put_tag(bytes, type, timestamp, data, last);
        // The size written behind a tag counts its header along with its data; put_tag or finish
        // writes it out later.
        last = static_cast<uint32_t>(data.size() + FLV_TAG_HEADER_SIZE);
        return *this;
    }
    // Closes a copy with the size of the last tag, leaving the builder as it was. An override of 0
    // means the true size, so a false size of zero cannot be asked for.
    Bytes finish(uint32_t last_size_override = 0) {
        Bytes b = bytes;
        put_be(b, last_size_override ? last_size_override : last, 4);
        return b;
    }
};

// A 16-bit length and the text, without a type byte. Property names stand like this; a string
// value needs AmfType::String pushed first, as metadata does for onMetaData.
void amf_key(Bytes &b, const std::string &k) {
    put_be(b, k.size(), 2);
    put_text(b, k);
}
void amf_number(Bytes &b, double d) {
    b.push_back(AmfType::Number);
    uint64_t bits;
    // AMF numbers are IEEE doubles with the high byte first. Copying the bits to an integer lets
    // put_be order them whatever the host's byte order: 2.5 becomes 40 04 and six zero bytes.
    std::memcpy(&bits, &d, 8);
    put_be(b, bits, 8);
}

// A script tag's body: onMetaData and a mixed array of number entries.
Bytes metadata(const std::vector<std::pair<std::string, double>> &entries, const Bytes &tail = {}) {
    Bytes b = {AmfType::String};
    amf_key(b, "onMetaData");
    b.push_back(AmfType::MixedArray);
    // The count covers the entries alone; whatever a caller passes as tail is not included in it.
    put_be(b, entries.size(), 4);
    for (const auto &[k, v] : entries) {
        amf_key(b, k);
        amf_number(b, v);
    }
    b.insert(b.end(), tail.begin(), tail.end());
    // An empty key and the end mark close the array. These are exactly the last three bytes, which
    // MetadataArrayCutByTheFileEndEnds relies on when it strips them.
    put_be(b, 0, 2);
    b.push_back(AmfType::ObjectEnd);
    return b;
}

// A seekable input over memory that counts the size queries made of it.
struct CountingInput {
    Bytes data;
    int64_t at = 0;
    int size_queries = 0;
    static int read(void *p, uint8_t *buffer, int size) {
        auto *in = static_cast<CountingInput *>(p);
        // The request is cut to what is left. At the end of the data nothing is left and the
        // callback returns 0.
        const int64_t n = std::min<int64_t>(size, static_cast<int64_t>(in->data.size()) - in->at);
        if (n <= 0) return 0;
        std::memcpy(buffer, in->data.data() + in->at, static_cast<size_t>(n));
        in->at += n;
        return static_cast<int>(n);
    }
    static int64_t seek(void *p, int64_t offset, int whence) {
        auto *in = static_cast<CountingInput *>(p);
        // A size query reports the length without moving the read position.
        if (whence == PROTOCOL_SEEK_SIZE) {
            in->size_queries++;
            return static_cast<int64_t>(in->data.size());
        }
        const int64_t target = whence == 0 ? offset : whence == 1 ? in->at + offset : int64_t(in->data.size()) + offset;
        // A target outside the data fails and leaves the position alone; the position just behind
        // the last byte is still allowed.
        if (target < 0 || target > int64_t(in->data.size())) return -1;
        return in->at = target;
    }
};

// Opens bytes with a given demuxer and keeps the outcome in result, so tests can also look at
// refusals. The source and the buffer are members because the stream works on them: the destructor
// body closes the container before they are destroyed. That is also why an Input should stay where
// it was built.
struct Input {
    CountingInput source;
    uint8_t buffer[4096];
    Container *c = nullptr;
    int result = -1;
    Input(Bytes bytes, const Demuxer *demuxer) {
        format_registry_register_all();
        source.data = std::move(bytes);
        ByteStream s{};
        EXPECT_EQ(bytestream_init(&s, buffer, sizeof buffer, 0, &source, CountingInput::read, nullptr,
                                  CountingInput::seek),
                  0);
        result = container_open_input_stream(&c, &s, "memory", demuxer, nullptr);
    }
    ~Input() { container_close_input(c); }
    struct Read {
        Bytes payload;
        int stream;
        int64_t pts, dts;
        uint32_t flags;
    };
    // Reads until the limit or the first negative result, so the end of the file and an error look
    // the same to the caller. The limit bounds the loop on damaged files.
    std::vector<Read> packets(size_t limit = 100000) {
        std::vector<Read> out;
        while (out.size() < limit) {
            Packet p{};
            if (container_read_raw_packet(c, &p) < 0) break;
            // The payload is copied out here because the packet is released right after.
            out.push_back({Bytes(p.payload, p.payload + p.payload_size), p.stream_number, p.pts, p.dts, p.flags});
            packet_release(&p);
        }
        return out;
    }
    // Gives the first stream of the media type, or null if there is none; tests that depend on a
    // stream assert it or know it from the file's flags.
    CodecSession *session(int32_t media_type) {
        for (unsigned i = 0; i < c->stream_count; i++)
            if (c->streams[i]->codec_session->media_type == media_type) return c->streams[i]->codec_session;
        return nullptr;
    }
};

TEST(FlvRead, HeaderWithoutFlagsGetsBothStreamsAndMetadataRatesAreTheTrueOnes) {
    FlvFile f(0);
    // The metadata's 22000 is a rounded figure: the test expects it to become the standard rate
    // 22050 and to win over the rate in the audio tag.
    f.tag(FLV_TAG_SCRIPT, 0, metadata({{"audiosamplerate", 22000}, {"duration", 2.5}, {"audiosamplesize", 16}, {"audiocodecid", 2}}));
    // 0x22 splits into format 2 (MP3), rate bits 00 (5512 Hz), one bit for 16-bit samples and a
    // zero bit for mono. The flag byte is not part of the payload.
    f.tag(FLV_TAG_AUDIO, 0, {0x22, 1, 2, 3});  // MP3 at "5512 Hz" by the flag byte, mono
    Input in(f.finish(), &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    ASSERT_TRUE(in.session(MediaType::Video) && in.session(MediaType::Audio));
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(in.session(MediaType::Audio)->sample_rate, 22050);  // not the flag byte's rate
    EXPECT_EQ(in.session(MediaType::Audio)->codec_id, CodecIdentifier::Mp3);
    EXPECT_EQ(in.c->duration_us, 2500000);
}

// What comes in front of a frame inside the tag, and tags too short to hold it.
struct VideoTagCase {
    const char *name;
    Bytes data;
    int32_t codec;
    // Besides marking a refusal, this decides how many packets the test expects.
    Bytes payload;  // empty: the tag is refused
    Bytes extra;
    int64_t pts;
};

class FlvVideoTag : public testing::TestWithParam<VideoTagCase> {};

TEST_P(FlvVideoTag, FrameAndConfigurationAreSeparated) {
    const VideoTagCase &k = GetParam();
    FlvFile f(1);
    // The tag's time of 40 is the decoding time in each case; pts differs from it only by the
    // composition time in the data.
    f.tag(FLV_TAG_VIDEO, 40, k.data);
    f.tag(FLV_TAG_VIDEO, 80, {0x22, 0xAA, 0xBB});  // a Sorenson frame after it is still read
    Input in(f.finish(), &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    const CodecSession *cs = in.session(MediaType::Video);
    // A refused tag leaves just the Sorenson frame, a good one adds its own packet in front.
    // packets.back() is therefore the Sorenson frame either way, which shows that reading resumed
    // at the right byte.
    ASSERT_EQ(packets.size(), k.payload.empty() ? 1u : 2u);
    if (!k.payload.empty()) {
        EXPECT_EQ(packets[0].payload, k.payload);
        EXPECT_EQ(packets[0].pts, k.pts);
        EXPECT_EQ(packets[0].dts, 40);
    }
    EXPECT_EQ(packets.back().payload, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + cs->extra_data_size), k.extra);
}

// The first byte holds the frame type above and the codec below: 0x17 is an H.264 key frame, 0x27
// an inter frame. For H.264 a packet type and a signed 24-bit composition time follow: 00 00 50 is
// 80, so pts is 40 + 80 = 120, while FF FF D8 is -40 and gives 0. VP6 has a single adjustment byte
// instead, which belongs in the extra data and not in the frame.
const VideoTagCase VIDEO_TAG_CASES[] = {
    {"vp6_frame_after_adjustment", {0x14, 0x77, 1, 2, 3, 4, 5, 6, 7, 8}, CodecIdentifier::Vp6Flash,
     {1, 2, 3, 4, 5, 6, 7, 8}, {0x77}, 40},
    {"vp6_flag_byte_alone", {0x14}, CodecIdentifier::Vp6Flash, {}, {}, 0},
    {"h264_frame_composition_time", {0x17, 1, 0, 0, 80, 0, 0, 0, 1, 0x65}, CodecIdentifier::H264,
     {0, 0, 0, 1, 0x65}, {}, 120},
    {"h264_negative_composition_time", {0x27, 1, 0xFF, 0xFF, 0xD8, 0, 0, 0, 1, 0x41}, CodecIdentifier::H264,
     {0, 0, 0, 1, 0x41}, {}, 0},
    {"h264_too_short_for_its_header", {0x17, 1, 0}, CodecIdentifier::H264, {}, {}, 0},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Tags, FlvVideoTag, testing::ValuesIn(VIDEO_TAG_CASES),
                         [](const testing::TestParamInfo<VideoTagCase> &i) { return std::string(i.param.name); });

TEST(FlvRead, H264SequenceHeaderBecomesTheExtraData) {
    // An AVC configuration record: version, profile, compatibility and level, 0xFF for 4-byte NAL
    // lengths, then one 4-byte SPS and one 2-byte PPS, each behind its count and length.
    const Bytes record = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    // Packet type 0 marks the sequence header. These five bytes are to be stripped, so that the
    // extra data equals the record alone.
    Bytes config = {0x17, 0, 0, 0, 0};
    config.insert(config.end(), record.begin(), record.end());
    FlvFile f(1);
    f.tag(FLV_TAG_VIDEO, 0, config);
    f.tag(FLV_TAG_VIDEO, 0, {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88});
    // Packet type 2 carries no frame, so the middle tag is the only one that yields a packet.
    f.tag(FLV_TAG_VIDEO, 40, {0x17, 2, 0, 0, 0});  // end of sequence
    Input in(f.finish(), &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].flags & PacketFlag::Key);
    const CodecSession *cs = in.session(MediaType::Video);
    EXPECT_EQ(cs->codec_id, CodecIdentifier::H264);
    EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + cs->extra_data_size), record);
}

// The duration from the end of the file: taken when the last size matches
// its tag, never looked for outside the file, and looked for once.
struct TailCase {
    const char *name;
    uint32_t last_size;  // 0: the true one
    int64_t duration_us;
};

class FlvTail : public testing::TestWithParam<TailCase> {};

TEST_P(FlvTail, DurationFromTheLastTag) {
    const TailCase &k = GetParam();
    FlvFile f(4);
    // These tags end at 49 * 26 = 1274 ms, far from the last tag's time, so a duration taken from
    // any of them would show.
    for (int i = 0; i < 50; i++) f.tag(FLV_TAG_AUDIO, static_cast<uint32_t>(i * 26), {0x2E, 0xFF, 0xFB, 0x90});
    // Read with its extension byte the time is 16777507 ms; without it, it would be 291.
    f.tag(FLV_TAG_AUDIO, 0x01000123, {0x2E, 0xFF, 0xFB, 0x90});  // timestamp with its extension byte
    Input in(f.finish(k.last_size), &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets().size(), 51u);
    EXPECT_EQ(in.c->duration_us, k.duration_us);
    // The bound holds after 51 packets were read, so a search repeated for each tag would break
    // it.
    EXPECT_LE(in.source.size_queries, 2);
}

// The last tag is 11 + 4 = 15 bytes long. A stated 14 leads one byte past its start, and
// 0xFFFFFF00 leads to a place before the file begins; both must leave the duration unknown. Times
// are in milliseconds, durations in microseconds, hence the factor 1000.
const TailCase TAIL_CASES[] = {
    {"matching", 0, int64_t{0x01000123} * 1000},
    {"not_matching", 14, TIMESTAMP_NONE},
    {"before_the_start", 0xFFFFFF00u, TIMESTAMP_NONE},
};

INSTANTIATE_TEST_SUITE_P(Ends, FlvTail, testing::ValuesIn(TAIL_CASES),
                         [](const testing::TestParamInfo<TailCase> &i) { return std::string(i.param.name); });

// Objects nested as deep as the tag allows end the metadata without taking
// the stack; what came before them stays applied.
TEST(FlvRead, DeeplyNestedMetadataEndsTheParse) {
    // Each level takes four bytes, a key of 2 + 1 and the object type, so 200000 levels make
    // 800000 bytes, which still fits the 24-bit tag size. No level is closed.
    Bytes nested;
    for (int i = 0; i < 200000; i++) {
        amf_key(nested, "o");
        nested.push_back(AmfType::Object);
    }
    FlvFile f(4);
    // The duration precedes the nested objects and must survive them. The audio tag behind shows
    // that the reader still finds the end of the script tag after giving up on its contents.
    f.tag(FLV_TAG_SCRIPT, 0, metadata({{"duration", 4}}, nested));
    f.tag(FLV_TAG_AUDIO, 0, {0x2E, 1});
    Input in(f.finish(), &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets().size(), 1u);
    EXPECT_EQ(in.c->duration_us, 4000000);
}

// A script tag that claims more bytes than the file holds, ending inside an
// array that counts four billion entries, ends the parse at the file's end
// instead of reading nothing four billion times.
TEST(FlvRead, MetadataArrayCutByTheFileEndEnds) {
    // The tag is laid out by hand because put_tag writes the true data size, and here the size has
    // to lie.
    Bytes b = flv_header(4);
    put_be(b, 0, 4);
    b.push_back(FLV_TAG_SCRIPT);
    put_be(b, 0xFFFFFF, 3);
    // Seven zero bytes stand for the timestamp, its extension byte and the stream id.
    put_be(b, 0, 7);
    const Bytes body = metadata({{"duration", 3}});
    // Leaving off the closing three bytes keeps the mixed array open, so the next key is read as
    // another of its entries.
    b.insert(b.end(), body.begin(), body.end() - 3);
    amf_key(b, "filepositions");
    b.push_back(AmfType::StrictArray);
    put_be(b, 0xFFFFFFFFu, 4);
    // One element of nine bytes is all that backs the count; the file ends right behind it.
    amf_number(b, 1);
    Input in(b, &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_TRUE(in.packets().empty());
}

// Writes packets of the given streams into memory through a muxer.
struct Output {
    // The container belongs to this struct until finish gives it up. Order of use: add the
    // streams, write the header, write packets, finish, then read bytes.
    Container *c = container_alloc();
    Bytes bytes;
    Output(Muxer *muxer) {
        format_registry_register_all();
        c->muxer = muxer;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    }
    CodecSession *add(int32_t type, int32_t codec) {
        // The current count serves as the new stream's id, so streams are numbered 0, 1 and so on
        // in the order added; write takes that number.
        CodecSession *cs = container_add_stream(c, static_cast<int>(c->stream_count))->codec_session;
        cs->media_type = type;
        cs->codec_id = codec;
        if (type == MediaType::Audio) {
            cs->sample_rate = 22050;
            cs->channels = 1;
            cs->samples_per_frame = 576;
        } else {
            cs->width = 64;
            cs->height = 48;
            cs->time_base = {1, 25};
        }
        return cs;
    }
    // The payload is taken by value because the packet needs a writable pointer; the copy lives
    // until the call returns. ts goes in unscaled as both pts and dts, so callers choose it to
    // suit the stream: the damage test steps FLV by 40, SWF video by 1 and SWF audio by 576
    // samples.
    int write(int stream, Bytes payload, int64_t ts, bool key = true) {
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = static_cast<int>(payload.size());
        p.pts = p.dts = ts;
        p.stream_number = stream;
        p.flags = key ? uint32_t{PacketFlag::Key} : 0u;
        return container_write_packet(c, &p);
    }
    void finish() {
        // The trailer has to be written before the memory stream is closed, since closing hands
        // over the finished bytes.
        EXPECT_EQ(container_write_trailer(c), 0);
        uint8_t *data = nullptr;
        const int size = bytestream_close_dynamic(&c->byte_stream, &data);
        // A negative size from the close is taken as an empty file.
        bytes.assign(data, data + (size > 0 ? size : 0));
        memory_free(data);
        container_free(c);
        // Tells the destructor that nothing is left to free.
        c = nullptr;
    }
    ~Output() {
        // Only a test that ended before finish, such as by a failed ASSERT, gets past this line;
        // the buffer and container are then released here.
        if (!c) return;
        uint8_t *data = nullptr;
        (void)bytestream_close_dynamic(&c->byte_stream, &data);
        memory_free(data);
        container_free(c);
    }
};

TEST(FlvWrite, AudioPacketIsATagOfItsSizeAndOneAndReadsBack) {
    Output out(&flv_muxer);
    out.add(MediaType::Audio, CodecIdentifier::Mp3);
    ASSERT_EQ(container_write_header(out.c), 0);
    // Marks where the header and its metadata end, so the checks below do not depend on how long
    // the metadata are.
    const size_t header_end = static_cast<size_t>(bytestream_tell(&out.c->byte_stream));
    Bytes payload(100);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(out.write(0, payload, 0), 0);
    out.finish();
    // A tag header of 11, the flag byte plus 100 payload bytes, and the 4-byte size behind the
    // tag; nothing else may follow.
    ASSERT_EQ(out.bytes.size(), header_end + 11 + 101 + 4);
    const uint8_t *tag = out.bytes.data() + header_end;
    EXPECT_EQ(tag[0], FLV_TAG_AUDIO);
    EXPECT_EQ((tag[1] << 16 | tag[2] << 8 | tag[3]), 101);
    EXPECT_EQ(tag[11], 0x2A);  // MP3, 22050 Hz, 16-bit, mono
    const uint8_t *size = tag + 11 + 101;
    // 112 is 11 + 101: the trailing size includes the tag header, while the size inside the tag
    // does not.
    EXPECT_EQ((size[0] << 24 | size[1] << 16 | size[2] << 8 | size[3]), 112);

    Input in(out.bytes, &flv_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, payload);
    EXPECT_EQ(in.session(MediaType::Audio)->sample_rate, 22050);
}

// Bytes of an SWF movie's header up to its first tag.
Bytes swf_header(const char *signature, int frame_rate) {
    Bytes b;
    put_text(b, signature);
    b.push_back(6);
    // The file length is left at 0, so the movies that are expected to open do so without a true
    // length.
    put_le(b, 0, 4);
    b.push_back(0);  // rectangle of 0-bit fields
    // The rate is 8.8 fixed point: 12 * 256 means 12 frames a second and is stored as 00 0C.
    put_le(b, static_cast<uint64_t>(frame_rate), 2);
    put_le(b, 10, 2);
    return b;
}
void swf_tag(Bytes &b, int code, const Bytes &body, bool long_form = false) {
    // Code and length share 16 bits, with six for the length. The value 63 announces a 32-bit
    // length instead, so 62 is the longest short body. long_form forces the wide field on a small
    // body.
    if (long_form || body.size() >= 63) {
        put_le(b, static_cast<uint64_t>(code << 6 | 63), 2);
        put_le(b, body.size(), 4);
    } else {
        put_le(b, static_cast<uint64_t>(code << 6 | static_cast<int>(body.size())), 2);
    }
    b.insert(b.end(), body.begin(), body.end());
}
// A tag whose length field is smaller than the fields its code has.
void swf_short_tag(Bytes &b, int code, int length) {
    // There is no long form here, so length must stay below 63. Code 61 with length 2 is 61 * 64 +
    // 2 = 0x0F42, stored as 42 0F.
    put_le(b, static_cast<uint64_t>(code << 6 | length), 2);
    for (int i = 0; i < length; i++) b.push_back(0);
}

TEST(SwfRead, StreamsPacketsAndLengthsBelowTheirHeaders) {
    Bytes f = swf_header("FWS", 12 * 256);
    swf_tag(f, 45, {0x0A, 0x2A, 0x40, 0x02, 0, 0});   // MP3, 22050 Hz rate bits 2, mono, 576 samples
    // Fields are little-endian 16-bit: id 7, 3 frames, 64 by 48; then a flag byte and codec 2.
    swf_tag(f, 60, {7, 0, 3, 0, 64, 0, 48, 0, 0, 2});  // stream 7, Sorenson H.263
    swf_short_tag(f, 61, 2);  // no room for the stream id and frame number
    // Id 7 and frame number 5 come before the picture data; the frame number is what returns as
    // pts.
    swf_tag(f, 61, {7, 0, 5, 0, 0xAB, 0xCD}, true);
    swf_short_tag(f, 19, 3);  // no room for the MP3 block's sample counts
    // The first four bytes are the sample count, 0x0240 = 576, and a seek offset. They are removed
    // from the packet.
    swf_tag(f, 19, {0x40, 0x02, 0, 0, 0xFF, 0xFB, 0x50});
    swf_tag(f, 0, {});
    Input in(f, &swf_demuxer);
    ASSERT_EQ(in.result, 0);
    const CodecSession *audio = in.session(MediaType::Audio);
    const CodecSession *video = in.session(MediaType::Video);
    ASSERT_TRUE(audio && video);
    EXPECT_EQ(audio->sample_rate, 22050);
    EXPECT_EQ(audio->codec_id, CodecIdentifier::Mp3);
    EXPECT_EQ(video->codec_id, CodecIdentifier::FlashH263);
    const auto packets = in.packets();
    // The two tags that are too short yield no packet, and the tags behind them are still found.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(packets[0].pts, 5);
    EXPECT_EQ(packets[1].payload, (Bytes{0xFF, 0xFB, 0x50}));
}

TEST(SwfRead, RefusedMovies) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes short_head = swf_header("FWS", 256);
    swf_short_tag(short_head, 18, 2);
    Bytes slow = swf_header("FWS", 256);
    // In 0x22 the two rate bits are 00, which stands for 5512 Hz; 0x2A in the test above has 10
    // for 22050 Hz.
    swf_tag(slow, 18, {0, 0x22, 0, 0});  // 5512 Hz
    // The zero rate matters once the movie has a video stream, since frame times are derived from
    // it.
    Bytes no_rate = swf_header("FWS", 0);
    swf_tag(no_rate, 60, {0, 0, 3, 0, 64, 0, 48, 0, 0, 2});
    const Case cases[] = {
        {"compressed", swf_header("CWS", 256)},
        {"sound_head_too_short", short_head},
        {"sound_at_5512_hz", slow},
        {"video_without_frame_rate", no_rate},
    };
    for (const Case &k : cases) {
        Input in(k.bytes, &swf_demuxer);
        EXPECT_EQ(in.result, ResultCode::Io) << k.name;
    }
}

TEST(SwfRead, JpegWithAnEmptyImageInFrontLosesIt) {
    Bytes f = swf_header("FWS", 256);
    // After the 2-byte image id comes an empty picture, FF D8 FF D9, in front of the real one.
    // Those four bytes must go, while the second tag, which starts with its real picture, must
    // come back whole.
    swf_tag(f, 21, {0, 0, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD8, 1, 2, 0xFF, 0xD9}, true);
    swf_tag(f, 21, {0, 0, 0xFF, 0xD8, 3, 4, 0xFF, 0xD9}, true);
    swf_tag(f, 0, {});
    Input in(f, &swf_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, (Bytes{0xFF, 0xD8, 1, 2, 0xFF, 0xD9}));
    EXPECT_EQ(packets[1].payload, (Bytes{0xFF, 0xD8, 3, 4, 0xFF, 0xD9}));
}

// The muxer's Motion JPEG movie: the shape's bit records as the layout
// fixes them, and the pictures read back.
TEST(SwfWrite, MotionJpegShapeAndPicturesReadBack) {
    Output out(&swf_muxer);
    out.add(MediaType::Video, CodecIdentifier::Mjpeg);
    ASSERT_EQ(container_write_header(out.c), 0);
    const Bytes picture1 = {0xFF, 0xD8, 9, 8, 7, 0xFF, 0xD9}, picture2 = {0xFF, 0xD8, 6, 0xFF, 0xD9};
    ASSERT_EQ(out.write(0, picture1, 0), 0);
    ASSERT_EQ(out.write(0, picture2, 1), 0);
    out.finish();
    const Bytes &b = out.bytes;
    ASSERT_GT(b.size(), 30u);
    EXPECT_EQ(b[3], 4);  // version
    // The length is known only at the end, so this also checks that the header field was filled in
    // after the pictures were written.
    EXPECT_EQ(static_cast<size_t>(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24), b.size());
    // Frame rectangle: 12-bit fields for 64 x 20 twips.
    EXPECT_EQ(b[8] >> 3, 12);
    Input in(b, &swf_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, picture1);
    EXPECT_EQ(packets[1].payload, picture2);
}

// Damaged movies and FLV files of the muxers end without a crash.
TEST(FlvSwfDamage, CutAndFlippedFilesEnd) {
    Output flv(&flv_muxer);
    flv.add(MediaType::Video, CodecIdentifier::FlashH263);
    flv.add(MediaType::Audio, CodecIdentifier::Mp3);
    ASSERT_EQ(container_write_header(flv.c), 0);
    for (int i = 0; i < 20; i++) {
        // Twenty packets on each of two streams make 40, the bound used for the cut files below.
        ASSERT_EQ(flv.write(0, Bytes(50 + i, static_cast<uint8_t>(i)), i * 40, i % 5 == 0), 0);
        ASSERT_EQ(flv.write(1, Bytes(30, static_cast<uint8_t>(i)), i * 40), 0);
    }
    flv.finish();
    Output swf(&swf_muxer);
    swf.add(MediaType::Video, CodecIdentifier::FlashH263);
    swf.add(MediaType::Audio, CodecIdentifier::Mp3);
    ASSERT_EQ(container_write_header(swf.c), 0);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(swf.write(0, Bytes(50 + i, static_cast<uint8_t>(i)), i), 0);
        ASSERT_EQ(swf.write(1, Bytes(30, static_cast<uint8_t>(i)), i * 576), 0);
    }
    swf.finish();
    Output jpeg(&swf_muxer);
    jpeg.add(MediaType::Video, CodecIdentifier::Mjpeg);
    ASSERT_EQ(container_write_header(jpeg.c), 0);
    for (int i = 0; i < 6; i++) ASSERT_EQ(jpeg.write(0, Bytes(40 + i, static_cast<uint8_t>(0x11 * i)), i), 0);
    jpeg.finish();
    for (const auto &[demuxer, whole] : {std::pair{&flv_demuxer, flv.bytes}, std::pair{&swf_demuxer, swf.bytes},
                                         std::pair{&swf_demuxer, jpeg.bytes}}) {
        // The cuts start with an empty file and move on by 7 bytes, so they fall at varying places
        // within headers and payloads. A refused file is a fine outcome; one that opens may not
        // yield more packets than were written.
        for (size_t cut = 0; cut < whole.size(); cut += 7) {
            Input in(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), demuxer);
            if (in.result == 0) {
                EXPECT_LE(in.packets().size(), 40u);
            }
        }
        for (size_t at = 0; at < whole.size(); at++) {
            // The masks turn over all bits, the top bit, or the low six, which in the first byte
            // of a SWF tag are the short length.
            for (uint8_t flip : {0xFF, 0x80, 0x3F}) {
                // A fresh copy each time keeps the damage to one byte per run.
                Bytes damaged = whole;
                damaged[at] ^= flip;
                Input in(damaged, demuxer);
                if (in.result == 0) {
                    // The limit itself guarantees this bound; what counts is that opening, reading
                    // and closing come to an end.
                    EXPECT_LE(in.packets(1000).size(), 1000u);
                }
            }
        }
    }
}

}  // namespace
