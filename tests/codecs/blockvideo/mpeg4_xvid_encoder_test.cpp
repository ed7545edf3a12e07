// The "libxvid" encoder through the codec layer: its streams for a table of
// option sets decode in xvidcore's decoder and in ours to as many pictures as
// went in, the two decodes within 45 dB of each other, and show what the
// options ask for (B-VOPs, S-VOPs, quarter samples, interlacing, MPEG
// quantisation); two passes land near the asked rate; global headers go into
// zero-padded extra data that close clears; failed opens leave no temporary
// file; time bases are brought within the library's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg4_xvid_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "support/test_files.h"
#include "util/memory.h"

namespace {

// Most tests go one way round: encode opens a session with a set-up function, feeds it numbered
// scene pictures and drains it, and the Encoded it returns outlives the session. decode_both then
// runs those packets through both decoders, and the tests compare the results with the same scene
// pictures made again from their index. The header and time base tests need no encoder: they call
// the wrapper functions on sessions that were never opened. The failed-open test shares state with
// the whole process through TMPDIR and has to put it back.
constexpr int WIDTH = 176, HEIGHT = 144;

// When opened is false the other members keep their defaults. The three coded_ vectors grow
// together with packets, so one index serves all four, in coding order rather than display order.
struct Encoded {
    bool opened = false;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> coded_types;     // coded picture's type per packet
    std::vector<int> coded_qualities;
    std::vector<int64_t> coded_pts;
    std::string pass_log;             // the first pass's texts, gathered
    std::vector<uint8_t> extra_data;  // as the session held it after the last packet
    // Stays true when there was no extra data at all, so it says something only once extra_data is
    // known to be filled.
    bool extra_padding_zero = true;
    bool extra_cleared_by_close = false;
    int failures = 0;
};

using SessionSetup = std::function<void(CodecSession *)>;

// setup runs after the defaults are set, so it can replace them, as the zero time base cases do.
// The session is freed on both the failed and the normal path.
Encoded encode(int frames, const SessionSetup &setup, bool interlaced_scene = false) {
    codec_layer_register_all();
    Encoded e;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (!s) return e;
    s->width = WIDTH;
    s->height = HEIGHT;
    s->time_base = Ratio{1, 25};
    s->pixel_layout = 0;
    setup(s);
    if (codec_session_open(s, &libxvid_encoder) < 0) {
        memory_free(s);
        return e;
    }
    e.opened = true;
    std::vector<uint8_t> out(1 << 20);
    // Runs after every encode call, draining included. The statistics text is taken before the
    // early return because a call may give text but no bytes, and that line would otherwise be
    // lost.
    auto take = [&](int r) {
        if (r < 0) e.failures++;
        if (s->pass_statistics_out) e.pass_log += s->pass_statistics_out;
        if (r <= 0) return;
        // out is used again by the next call, so the packet's bytes are copied here.
        e.packets.emplace_back(out.begin(), out.begin() + r);
        e.coded_types.push_back(s->coded_picture->picture_type);
        e.coded_qualities.push_back(s->coded_picture->quality);
        e.coded_pts.push_back(s->coded_picture->pts);
    };
    for (int n = 0; n < frames; n++) {
        // p only points into f's planes, so f has to live until the encode call below has
        // returned.
        PlanarFrame f = make_scene_picture(WIDTH, HEIGHT, n, interlaced_scene);
        Picture p{};
        picture_set_defaults(&p);
        for (int i = 0; i < 3; i++) p.planes[i] = f.planes[i].data();
        p.line_sizes[0] = WIDTH;
        // Chroma lines are half as wide, rounded up: (176 + 1) / 2 = 88.
        p.line_sizes[1] = p.line_sizes[2] = (WIDTH + 1) / 2;
        // With a time base of 1/25 the time stamp is simply the picture's index, which the checks
        // on coded_pts rely on.
        p.pts = n;
        p.quality = s->fixed_quality;
        p.top_field_first = 1;
        take(codec_session_encode_video(s, out.data(), (int)out.size(), &p));
    }
    // A null picture asks for the pictures still held back. The loop ends at the first call that
    // gives no bytes or fails; the bound of 64 keeps an encoder that never runs dry from hanging
    // the test.
    for (int guard = 0; guard < 64; guard++) {
        const int r = codec_session_encode_video(s, out.data(), (int)out.size(), nullptr);
        take(r);
        if (r <= 0) break;
    }
    // Has to come before the close, which clears the extra data. The loop reads the padding that
    // lies beyond extra_data_size.
    if (s->extra_data) {
        e.extra_data.assign(s->extra_data, s->extra_data + s->extra_data_size);
        for (int i = 0; i < PARSER_INPUT_PADDING; i++)
            if (s->extra_data[s->extra_data_size + i]) e.extra_padding_zero = false;
    }
    (void)codec_session_close(s);
    // Looks at the session after its close but before the session itself is freed.
    e.extra_cleared_by_close = !s->extra_data && s->extra_data_size == 0;
    memory_free(s);
    return e;
}

// Session quality counts 118 to one quantiser step, so q = 3 gives 354. The flag and the value are
// set together, and encode copies the value into each picture.
void fixed_quantiser(CodecSession *s, int q) {
    s->flags |= CodecFlag::FixedQuality;
    s->fixed_quality = q * 118;
}

// The int members gather by OR over the decoded pictures: one picture with the property is enough
// to make them nonzero.
struct Decodes {
    std::vector<PlanarFrame> xvid, ours;
    std::vector<int> our_types;
    int qpel = 0, interlaced = 0, mpeg_quant = 0, sprite = 0;
    std::string error;
};

// Works on a copy of the packets, since global headers have to go in front of the first one for
// the decoders to see them. If xvidcore fails, error is set and ours stays empty.
Decodes decode_both(const Encoded &e) {
    Decodes d;
    std::vector<std::vector<uint8_t>> packets = e.packets;
    if (!e.extra_data.empty() && !packets.empty())
        packets[0].insert(packets[0].begin(), e.extra_data.begin(), e.extra_data.end());
    if (!xvid_decode(packets, &d.xvid, &d.error)) return d;
    decode_packets_with(&mpeg4_decoder, packets, [&](const Picture &p, const CodecSession &session) {
        d.ours.push_back(copy_picture(p, session.width, session.height));
        d.our_types.push_back(p.picture_type);
        // The cast holds only as long as mpeg4_decoder keeps an MpegVideoState as its private
        // state. It is read during the callback, while the session is still alive.
        const auto *st = static_cast<const MpegVideoState *>(session.private_state);
        d.qpel |= st->quarter_sample_vectors;
        d.interlaced |= st->interlaced;
        d.mpeg_quant |= st->mpeg_quantiser;
        d.sprite |= st->sprite_enable;
    });
    return d;
}

int count_of(const std::vector<int> &v, int value) {
    int n = 0;
    for (int x : v) n += x == value;
    return n;
}

// The last five members are exact expectations: false means that the feature must not show in the
// stream, not that it is left unchecked.
struct OptionCase {
    const char *name;
    SessionSetup setup;
    bool interlaced_scene;
    bool b_pictures, s_pictures, qpel, interlaced, mpeg_quant;
};

TEST(Mpeg4XvidEncoder, OptionSetsDecodeAlikeInXvidcoreAndOursAndShowInTheStream) {
    // Static, so that the set-up below can use it without a capture and the pointer put in the
    // session stays good throughout the encode.
    static const uint16_t steep_intra[64] = {
        8,  12, 14, 16, 18, 20, 22, 24, 12, 14, 16, 18, 20, 22, 24, 26, 14, 16, 18, 20, 22, 24,
        26, 28, 16, 18, 20, 22, 24, 26, 28, 30, 18, 20, 22, 24, 26, 28, 30, 32, 20, 22, 24, 26,
        28, 30, 32, 34, 22, 24, 26, 28, 30, 32, 34, 36, 24, 26, 28, 30, 32, 34, 36, 38};
    const OptionCase cases[] = {
        {"plain", [](CodecSession *s) { fixed_quantiser(s, 3); }, false, false, false, false, false, false},
        {"bframes",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->max_consecutive_b_frames = 2;
         },
         false, true, false, false, false, false},
        {"bframes-global-header",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->max_consecutive_b_frames = 2;
             // Differs from the case before only in where the headers go, so it also exercises the
             // joining of extra data and first packet in decode_both.
             s->flags |= CodecFlag::GlobalHeader;
         },
         false, true, false, false, false, false},
        {"qpel-4mv",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->flags |= CodecFlag::QuarterPel | CodecFlag::FourMotionVectors;
         },
         false, false, false, true, false, false},
        {"gmc",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->flags |= CodecFlag::GlobalMotion;
         },
         false, false, true, false, false, false},
        {"interlaced",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->flags |= CodecFlag::InterlacedDct;
         },
         true, false, false, false, true, false},
        {"trellis-rd-aic",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             s->flags |= CodecFlag::Trellis | CodecFlag::AdvancedIntra;
             s->macroblock_decision = MacroblockDecision::RateDistortion;
         },
         false, false, false, false, false, false},
        {"mpeg-quant-matrix",
         [](CodecSession *s) {
             fixed_quantiser(s, 3);
             // No flag asks for MPEG quantisation here; the case expects the matrix alone to bring
             // it about.
             s->intra_matrix = const_cast<uint16_t *>(steep_intra);
         },
         false, false, false, false, false, true},
        {"rate-bframes-threads",
         [](CodecSession *s) {
             // The one case without a fixed quantiser, so the 26 dB bound against the source has
             // to hold under rate control too.
             s->bit_rate = 400000;
             s->max_consecutive_b_frames = 1;
             s->worker_count = 2;
         },
         false, true, false, false, false, false},
    };
    constexpr int FRAMES = 20;
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(FRAMES, c.setup, c.interlaced_scene);
        ASSERT_TRUE(e.opened);
        EXPECT_EQ(e.failures, 0);
        const Decodes d = decode_both(e);
        ASSERT_TRUE(d.error.empty()) << d.error;
        ASSERT_EQ(d.xvid.size(), size_t(FRAMES));
        ASSERT_EQ(d.ours.size(), size_t(FRAMES));
        double lowest_between = 99, lowest_source = 99;
        for (int i = 0; i < FRAMES; i++) {
            lowest_between = std::min(lowest_between, planar_psnr(d.xvid[size_t(i)], d.ours[size_t(i)]));
            // Relies on make_scene_picture giving the same picture for the same arguments, and on
            // picture i out of the decoder being picture i of the input.
            lowest_source = std::min(lowest_source,
                                     planar_psnr(make_scene_picture(WIDTH, HEIGHT, i, c.interlaced_scene), d.ours[size_t(i)]));
        }
        // The first bound shows that the decoders agree, the second that they agree on the right
        // pictures: output in a wrong order could pass the first in both decoders alike.
        EXPECT_GE(lowest_between, 45.0);
        EXPECT_GE(lowest_source, 26.0);
        std::printf("[ %-22s ] %zu packets, %zu bytes; ours against xvidcore >= %.2f dB, against the source >= %.2f dB\n",
                    c.name, e.packets.size(), [&] {
                        size_t n = 0;
                        for (const auto &p : e.packets) n += p.size();
                        return n;
                    }(), lowest_between, lowest_source);
        // Picture types 3 and 4 are B and S pictures.
        EXPECT_EQ(count_of(d.our_types, 3) > 0, c.b_pictures);
        EXPECT_EQ(count_of(d.our_types, 4) > 0, c.s_pictures);
        EXPECT_EQ(d.qpel != 0, c.qpel);
        EXPECT_EQ(d.interlaced != 0, c.interlaced);
        EXPECT_EQ(d.mpeg_quant != 0, c.mpeg_quant);
        if (c.s_pictures) {
            // In MPEG-4 Part 2 a sprite_enable of 2 means global motion compensation.
            EXPECT_EQ(d.sprite, 2);
        }
        // Each packet has the time of the picture it codes: every input's
        // once, a B-picture's before that of the reference coded ahead of it.
        std::vector<int64_t> sorted = e.coded_pts;
        std::sort(sorted.begin(), sorted.end());
        // Finds gaps and duplicates alike: times 0, 0, 2 fail at i = 1.
        for (size_t i = 0; i < sorted.size(); i++) EXPECT_EQ(sorted[i], int64_t(i));
        // Coding order 0, 3, 1, 2 with 1 and 2 as B-pictures passes: 0 > -1, 3 > 0, then 1 < 3 and
        // 2 < 3. B-pictures leave last_reference as it is.
        int64_t last_reference = -1;
        for (size_t i = 0; i < e.coded_pts.size(); i++) {
            if (e.coded_types[i] == 3) {
                EXPECT_LT(e.coded_pts[i], last_reference);
            } else {
                EXPECT_GT(e.coded_pts[i], last_reference);
                last_reference = e.coded_pts[i];
            }
        }
    }
}

TEST(Mpeg4XvidEncoder, FixedQualityGivesThatQuantiser) {
    const Encoded e = encode(6, [](CodecSession *s) { fixed_quantiser(s, 2); });
    ASSERT_TRUE(e.opened);
    // Stops the test here if packets are missing, as the type checks below index the first two.
    ASSERT_EQ(e.packets.size(), 6u);
    for (int q : e.coded_qualities) EXPECT_EQ(q, 2 * 118);
    EXPECT_EQ(e.coded_types[0], 1);
    EXPECT_EQ(e.coded_types[1], 2);
}

size_t total_bytes(const Encoded &e) {
    size_t n = 0;
    for (const auto &p : e.packets) n += p.size();
    return n;
}

TEST(Mpeg4XvidEncoder, TwoPassesLandNearTheAskedRate) {
    constexpr int FRAMES = 50;
    for (int bframes : {0, 2}) {
        SCOPED_TRACE(bframes);
        const Encoded first = encode(FRAMES, [&](CodecSession *s) {
            s->flags |= CodecFlag::Pass1;
            s->max_consecutive_b_frames = bframes;
        });
        ASSERT_TRUE(first.opened);
        // One line per picture after the comment lines, none lost to calls
        // that gave no bytes.
        int lines = 0, comments = 0;
        // Splits the log at newlines; a last line without one still counts, and empty lines count
        // as neither kind. A text gathered twice would push the counts over 2 and FRAMES.
        for (size_t at = 0; at < first.pass_log.size();) {
            size_t end = first.pass_log.find('\n', at);
            if (end == std::string::npos) end = first.pass_log.size();
            if (first.pass_log[at] == '#')
                comments++;
            else if (end > at)
                lines++;
            at = end + 1;
        }
        EXPECT_EQ(comments, 2);
        EXPECT_EQ(lines, FRAMES);

        const int rate = 150000;
        // A writable copy, as pass_statistics_in takes a non-const pointer. It is declared outside
        // the set-up so that it outlives the whole second encode.
        std::string log = first.pass_log;
        const Encoded second = encode(FRAMES, [&](CodecSession *s) {
            s->flags |= CodecFlag::Pass2;
            s->bit_rate = rate;
            // The same limit as in the first pass, so that the statistics describe the same
            // pattern of pictures.
            s->max_consecutive_b_frames = bframes;
            s->pass_statistics_in = log.data();
        });
        ASSERT_TRUE(second.opened);
        ASSERT_EQ(decode_both(second).ours.size(), size_t(FRAMES));
        // 50 pictures at 25 a second last 2 s, so 150000 bit/s means 37500 bytes; the tolerance
        // lets 33750 to 41250 through.
        const double got = double(total_bytes(second)) * 8 / (FRAMES / 25.0);
        std::printf("[ two-pass, %d B ] asked %d bit/s, got %.0f bit/s\n", bframes, rate, got);
        EXPECT_NEAR(got / rate, 1.0, 0.1);
    }
}

TEST(Mpeg4XvidEncoder, GlobalHeadersGoIntoPaddedExtraDataThatCloseClears) {
    const Encoded e = encode(13, [](CodecSession *s) {
        fixed_quantiser(s, 4);
        s->flags |= CodecFlag::GlobalHeader;
        // 13 pictures with a key picture every 6 put keys at 0, 6 and 12, hence the 3 expected
        // below.
        s->key_interval = 6;
    });
    ASSERT_TRUE(e.opened);
    ASSERT_GE(e.extra_data.size(), 4u);
    // Visual object sequence start code first; every key packet starts at its picture.
    EXPECT_EQ(e.extra_data[3], 0xB0);
    EXPECT_TRUE(e.extra_padding_zero);
    EXPECT_TRUE(e.extra_cleared_by_close);
    int keys = 0;
    for (const auto &p : e.packets) {
        ASSERT_GE(p.size(), 4u);
        // Zero only if the packet starts with 00 00 01 B6: each term is zero for its right byte,
        // and a single wrong bit survives the OR.
        EXPECT_EQ(p[0] | p[1] | (p[2] ^ 1) | (p[3] ^ 0xB6), 0);
        // The two bits after the picture start code are its coding type, 0 for an intra picture.
        keys += (p[4] >> 6) == 0;
    }
    EXPECT_EQ(keys, 3);
}

TEST(Mpeg4XvidEncoder, StreamHeadersMoveOnlyOnceAndOnlyInFrontOfAPicture) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(s, nullptr);
    const uint8_t vop[] = {0, 0, 1, 0xB6, 0x10, 0x20};
    std::vector<uint8_t> packet = {0, 0, 1, 0xB0};
    // Makes 20 bytes of headers, a start code and 16 filler bytes; with the 6-byte picture the
    // packet is 26 long.
    packet.resize(20, 0x55);
    for (uint8_t b : vop) packet.push_back(b);
    // Copied before the first call, which changes packet in place. The differing byte 5 tells
    // later whose headers the session holds.
    std::vector<uint8_t> second = packet;
    second[5] = 0x77;
    EXPECT_EQ(mpeg4_wrapper_take_stream_headers(s, packet.data(), (int)packet.size()), 6);
    EXPECT_EQ(std::memcmp(packet.data(), vop, 6), 0);
    ASSERT_EQ(s->extra_data_size, 20);
    EXPECT_EQ(s->extra_data[5], 0x55);
    for (int i = 0; i < PARSER_INPUT_PADDING; i++) EXPECT_EQ(s->extra_data[20 + i], 0);
    // A later key packet loses its headers too, the first ones stay.
    EXPECT_EQ(mpeg4_wrapper_take_stream_headers(s, second.data(), (int)second.size()), 6);
    EXPECT_EQ(s->extra_data[5], 0x55);
    // A packet that starts at its picture, or has none, stays whole.
    uint8_t bare[6];
    std::memcpy(bare, vop, 6);
    EXPECT_EQ(mpeg4_wrapper_take_stream_headers(s, bare, 6), 6);
    // Ends in a start code prefix with no type byte behind it, so the search must neither take it
    // for a picture nor read past the seventh byte.
    const uint8_t none[] = {0, 0, 1, 0xB3, 0, 0, 1};
    uint8_t copy[sizeof none];
    std::memcpy(copy, none, sizeof none);
    EXPECT_EQ(mpeg4_wrapper_take_stream_headers(s, copy, (int)sizeof none), (int)sizeof none);
    // This session was never opened or closed, so its extra data has to be freed by hand before
    // the session.
    memory_free_and_clear(&s->extra_data);
    memory_free(s);
}

TEST(Mpeg4XvidEncoder, TimeBasesFitTheLibrary) {
    struct Case {
        Ratio in, out;
    };
    // The rate is den / num. 3000000 / 100003 is 29.9991, about 0.003 % off 30, and gets rounded;
    // 120000 / 1001 is 119.88, about 0.1 % off 120, and is left alone.
    const Case cases[] = {
        {{1001, 60000}, {1001, 60000}},     // both terms within 65000: unchanged
        {{2002, 120000}, {1001, 60000}},    // reduced first
        {{1, 65536}, {1, 65536}},           // a whole rate: the numerator is no larger
        {{100003, 3000000}, {1, 30}},       // 29.999 frames/s is taken as 30
        {{1001, 120000}, {1001, 120000}},   // no smaller numerator found: kept
    };
    for (const Case &c : cases) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        ASSERT_NE(s, nullptr);
        s->time_base = c.in;
        mpeg4_wrapper_fix_time_base(s);
        // Both terms are compared, not the ratio: 2002/120000 left unreduced has the right value
        // but must fail.
        EXPECT_EQ(s->time_base.num, c.out.num) << c.in.num << "/" << c.in.den;
        EXPECT_EQ(s->time_base.den, c.out.den) << c.in.num << "/" << c.in.den;
        memory_free(s);
    }
}

// Gives -1 for a directory that cannot be opened, so a missing one does not pass as empty.
int count_entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *entry = readdir(d))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) n++;
    closedir(d);
    return n;
}

// Set-ups that fail after making their temporary file remove it (and free
// everything: the sanitizer build checks for leaks).
TEST(Mpeg4XvidEncoder, FailedOpensLeaveNothingBehind) {
    const std::string dir = test_support::make_temp_dir("xvid-tmp");
    const char *old = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the text old points to; afterwards old serves
    // only to tell set from unset.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    // One comment line and one picture line, enough for the second pass to have statistics, so
    // that the zero time base is what that case tests.
    static char stats[] = "# none\ni 2 99 0 0 1000 30\n";
    struct Case {
        const char *name;
        SessionSetup setup;
    };
    const Case cases[] = {
        {"second pass without statistics", [](CodecSession *s) { s->flags |= CodecFlag::Pass2; }},
        {"second pass, zero time base",
         [](CodecSession *s) {
             s->flags |= CodecFlag::Pass2;
             s->pass_statistics_in = stats;
             s->time_base = Ratio{1, 0};
         }},
        {"first pass, zero time base",
         [](CodecSession *s) {
             s->flags |= CodecFlag::Pass1 | CodecFlag::GlobalHeader;
             s->time_base = Ratio{1, 0};
         }},
        {"quantiser range above 31", [](CodecSession *s) { s->max_quantiser = 40; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(2, c.setup);
        EXPECT_FALSE(e.opened);
        // Counted after each case, so a file left behind is reported under the name of the case
        // that made it.
        EXPECT_EQ(count_entries(dir), 0);
    }
    // A variable that was unset is removed again rather than left empty, so that later tests in
    // this process find the environment as it was.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
