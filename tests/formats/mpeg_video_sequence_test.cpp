// The first sequence header of an MPEG-1/2 video stream kept as its extra
// data: from the header's start code to the group or picture after its
// extensions and user data, and only once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/container.h"
#include "formats/mpeg_video_sequence.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 352x288, 25 Hz, no matrices loaded.
const Bytes SEQUENCE = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x04, 0x65, 0x20, 0xA0};
const Bytes EXTENSION = {0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
const Bytes USER_DATA = {0x00, 0x00, 0x01, 0xB2, 'h', 'i'};
const Bytes GROUP = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};
const Bytes PICTURE = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F};

// One payload and the extra data it must leave behind. The codec id is part of the case because
// the same bytes are kept for MPEG-1/2 video and ignored for H.264.
struct Case {
    const char *name;
    int32_t codec_id;
    Bytes payload;
    Bytes kept;  // empty: nothing kept
};

TEST(MpegVideoSequence, KeepsTheFirstWholeHeader) {
    // The payload that starts 12 34 00 puts an extra zero before the start code, and that zero
    // must not be kept. A complete header with nothing after it keeps nothing, because no group or
    // picture marks its end.
    const Case cases[] = {
        {"header and group", CodecIdentifier::Mpeg1Video, join({SEQUENCE, GROUP, PICTURE}), SEQUENCE},
        {"after a picture's tail", CodecIdentifier::Mpeg2Video, join({{0x12, 0x34, 0x00}, SEQUENCE, EXTENSION,
                                                                       USER_DATA, PICTURE}),
         join({SEQUENCE, EXTENSION, USER_DATA})},
        {"header to the end of the payload", CodecIdentifier::Mpeg2Video, join({GROUP, SEQUENCE, EXTENSION}), {}},
        {"header cut short", CodecIdentifier::Mpeg1Video, join({Bytes(SEQUENCE.begin(), SEQUENCE.begin() + 8), GROUP}),
         {}},
        {"no header", CodecIdentifier::Mpeg1Video, join({GROUP, PICTURE}), {}},
        {"not MPEG video", CodecIdentifier::H264, join({SEQUENCE, GROUP}), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Container *container = container_alloc();
        ASSERT_NE(container, nullptr);
        ContainerStream *st = container_add_stream(container, 0x1E0);
        ASSERT_NE(st, nullptr);
        st->codec_session->codec_id = c.codec_id;
        // The call returns 0 for every case, even when nothing is kept, so only the extra data
        // tells the outcomes apart.
        ASSERT_EQ(mpeg_video_keep_sequence_header(st, c.payload.data(), int(c.payload.size())), 0);
        const CodecSession *s = st->codec_session;
        // With nothing kept the size is 0, so the range is empty and equals the empty vector of
        // the case.
        EXPECT_EQ(Bytes(s->extra_data, s->extra_data + s->extra_data_size), c.kept);
        if (!c.kept.empty()) {
            // A later header leaves the first in place.
            Bytes other = join({SEQUENCE, GROUP});
            // Byte 5 holds the low half of the width and the top of the height: 01 20 means 288
            // and 02 20 means 544. The second header is therefore valid but different, and
            // replacing the first would show.
            other[5] = 0x02;
            ASSERT_EQ(mpeg_video_keep_sequence_header(st, other.data(), int(other.size())), 0);
            EXPECT_EQ(Bytes(s->extra_data, s->extra_data + s->extra_data_size), c.kept);
        }
        container_free(container);
    }
}

}  // namespace
