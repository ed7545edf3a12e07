#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "formats/format_list.h"
#include "formats/mp3.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes &b, const std::string &text) { b.insert(b.end(), text.begin(), text.end()); }
void put_be(Bytes &b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
void put_syncsafe(Bytes &b, uint32_t v) {
    for (int shift = 21; shift >= 0; shift -= 7) b.push_back(uint8_t((v >> shift) & 0x7F));
}

// A text frame of the tag version: 3-byte id and plain 24-bit size (2), 4-byte
// id and plain 32-bit size (3), or 7-bit groups (4).
Bytes text_frame(int version, const std::string &id, uint8_t encoding, const std::string &text) {
    Bytes b;
    append(b, id);
    const uint32_t size = uint32_t(text.size() + 1);
    if (version == 2)
        put_be(b, size, 3);
    else if (version == 3)
        put_be(b, size, 4);
    else
        put_syncsafe(b, size);
    if (version != 2) put_be(b, 0, 2);
    b.push_back(encoding);
    append(b, text);
    return b;
}

Bytes id3v2(int version, uint8_t flags, const Bytes &body) {
    Bytes b;
    append(b, std::string("ID3"));
    b.push_back(uint8_t(version));
    b.push_back(0);
    b.push_back(flags);
    put_syncsafe(b, uint32_t(body.size()));
    append(b, body);
    return b;
}

// MPEG-1 layer II frames at 48 kHz and 128 kbit/s: 384 bytes each, header first.
Bytes audio_frames(int count) {
    Bytes b;
    for (int i = 0; i < count; i++) {
        Bytes f(384, uint8_t(i + 1));
        f[0] = 0xFF, f[1] = 0xFD, f[2] = 0x84, f[3] = 0x00;
        append(b, f);
    }
    return b;
}

Bytes id3v1(const std::string &title, const std::string &artist, const std::string &year, int track, int genre) {
    Bytes b(128, 0);
    std::memcpy(b.data(), "TAG", 3);
    std::memcpy(b.data() + 3, title.data(), title.size());
    std::memcpy(b.data() + 33, artist.data(), artist.size());
    std::memcpy(b.data() + 93, year.data(), year.size());
    b[126] = uint8_t(track);
    b[127] = uint8_t(genre);
    return b;
}

// A file of the bytes (the ID3v1 tag is looked for only where the size is
// known), opened with the MPEG audio reader.
struct FileInput {
    Container *c = nullptr;
    int result;
    explicit FileInput(const Bytes &bytes) {
        format_registry_register_all();
        // One file for the whole test program, removed at its end.
        static const std::string path = test_support::temp_path("mp3_test");
        test_support::write_file(path, bytes);
        result = container_open_input_file(&c, path.c_str(), &mp3_demuxer, 0, nullptr);
    }
    ~FileInput() {
        if (c) container_close_input(c);
    }
};

Bytes read_all(Container *c) {
    Bytes out;
    for (;;) {
        Packet p{};
        int r = container_read_raw_packet(c, &p);
        if (r < 0) break;
        EXPECT_LE(p.payload_size, MP3_PACKET_SIZE);
        out.insert(out.end(), p.payload, p.payload + p.payload_size);
        packet_release(&p);
    }
    return out;
}

int probe(const Bytes &bytes) {
    Bytes padded = bytes;
    padded.resize(bytes.size() + 32, 0);
    ProbeBuffer p{"", padded.data(), int(bytes.size())};
    return mp3_demuxer_probe(&p);
}

// A stream counts from four frames in a row; fewer only when they are all
// the data (a short file held whole), so that the one or two plausible
// headers other data holds by chance win nothing.
TEST(Mp3ProbeTest, ScoresByTagAndFrameRuns) {
    Bytes junk(300, 0x11);
    Bytes junk_then_frames = junk;
    append(junk_then_frames, audio_frames(4));
    Bytes junk_then_three = junk;
    append(junk_then_three, audio_frames(3));
    Bytes tag_alone = id3v2(3, 0, Bytes(20, 0));
    Bytes bad_tag = tag_alone;
    bad_tag[7] = 0x80;  // a size byte with its top bit set is no ID3v2 header
    append(bad_tag, Bytes(100, 0));
    auto then = [](Bytes a, const Bytes &b) {
        append(a, b);
        return a;
    };
    Bytes rate_change = audio_frames(4);
    rate_change[384 * 2 + 2] = 0x88;  // the third frame at 32 kHz: another stream
    Bytes layer_change = audio_frames(4);
    layer_change[384 * 3 + 1] = 0xFB;  // the fourth frame in layer III
    Bytes emphasis = audio_frames(4);
    emphasis[384 + 3] = 0x02;  // reserved emphasis
    struct Case {
        const char *what;
        Bytes data;
        int score;
    } cases[] = {
        {"ID3v2 header and nothing else", tag_alone, 51},
        {"four frames from the start, then other bytes", then(audio_frames(4), junk), 51},
        {"three frames, all the data", audio_frames(3), 51},
        {"two frames only", audio_frames(2), 51},
        {"one frame and an ID3v1 tag", then(audio_frames(1), id3v1("t", "a", "2000", 1, 1)), 51},
        {"three frames, then other bytes", then(audio_frames(3), junk), 0},
        {"one frame, then other bytes", then(audio_frames(1), junk), 0},
        {"frames after other bytes", junk_then_frames, 25},
        {"three frames after other bytes", junk_then_three, 0},
        {"a sample-rate change after two frames", then(rate_change, junk), 0},
        {"a layer change after three frames", then(layer_change, junk), 0},
        {"a reserved emphasis in the second frame", then(emphasis, junk), 0},
        {"no frame", junk, 0},
        {"ID3 with a bad size byte", bad_tag, 0},
        {"too short", Bytes{0xFF, 0xFD}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(probe(c.data), c.score) << c.what;
}

TEST(Mp3ReadTest, TextFramesOfEveryVersion) {
    // A 200-byte title needs a size byte above 0x7F in versions 2 and 3,
    // where sizes are plain integers; reading it as 7-bit groups would lose
    // the frames behind it.
    const std::string long_title(200, 't');
    for (int version = 2; version <= 4; version++) {
        const bool v2 = version == 2;
        Bytes body = text_frame(version, v2 ? "TT2" : "TIT2", 0, long_title);
        append(body, text_frame(version, v2 ? "TP1" : "TPE1", 3, "Art\xC3\xA9"));
        append(body, text_frame(version, v2 ? "TAL" : "TALB", 0, "Caf\xE9"));
        append(body, text_frame(version, v2 ? "TCO" : "TCON", 0, "Rock"));
        append(body, text_frame(version, v2 ? "TCR" : "TCOP", 0, "2001 someone"));
        append(body, text_frame(version, v2 ? "TXX" : "TXXX", 0, "ignored"));
        append(body, text_frame(version, v2 ? "TRK" : "TRCK", 0, "7/12"));
        body.resize(body.size() + 40, 0);  // padding
        Bytes file = id3v2(version, 0, body);
        const size_t audio_start = file.size();
        append(file, audio_frames(3));
        FileInput in(file);
        ASSERT_EQ(in.result, 0) << version;
        ASSERT_EQ(in.c->stream_count, 1u);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mp3);
        EXPECT_EQ(in.c->streams[0]->parse_mode, StreamParseMode::SplitFrames);
        EXPECT_EQ(std::string(in.c->title), long_title) << version;
        EXPECT_STREQ(in.c->author, "Art\xC3\xA9") << version;
        EXPECT_STREQ(in.c->album, "Caf\xC3\xA9") << version;
        EXPECT_STREQ(in.c->genre, "Rock") << version;
        EXPECT_STREQ(in.c->copyright, "2001 someone") << version;
        EXPECT_EQ(in.c->track, 7) << version;
        // The packets begin with the first audio byte.
        EXPECT_EQ(read_all(in.c), Bytes(file.begin() + long(audio_start), file.end())) << version;
    }
}

TEST(Mp3ReadTest, LongTextsAreCutWholeAndOtherEncodingsLeftOut) {
    Bytes body = text_frame(3, "TIT2", 0, std::string(600, '\xE9'));  // 1200 bytes as UTF-8
    append(body, text_frame(3, "TCON", 3, std::string(100, 'g')));
    append(body, text_frame(3, "TPE1", 1, "\xFF\xFEx\0"));  // UTF-16: not read
    Bytes file = id3v2(3, 0, body);
    append(file, audio_frames(1));
    FileInput in(file);
    ASSERT_EQ(in.result, 0);
    const std::string title = in.c->title;
    EXPECT_LE(title.size() + 1, sizeof in.c->title);
    EXPECT_GE(title.size(), 500u);
    EXPECT_EQ(title.size() % 2, 0u) << "a two-byte character was split";
    EXPECT_EQ(title.substr(0, 2), "\xC3\xA9");
    EXPECT_EQ(std::string(in.c->genre), std::string(31, 'g'));
    EXPECT_STREQ(in.c->author, "");
}

TEST(Mp3ReadTest, ExtendedHeadersFootersAndSkippedTags) {
    struct Case {
        const char *what;
        int version;
        uint8_t flags;
        Bytes before;  // bytes between the header and the frames
        Bytes after;   // bytes after the tag's stated size
        const char *title;
    } cases[] = {
        // Version 3 counts the extended header's bytes after its size field.
        {"v3 extended header", 3, 0x40, {0, 0, 0, 6, 0, 0, 0, 0, 0, 0}, {}, "x"},
        // Version 4 counts the whole extended header in 7-bit groups.
        {"v4 extended header", 4, 0x40, {0, 0, 0, 6, 1, 0}, {}, "x"},
        {"v4 footer", 4, 0x10, {}, {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 0}, "x"},
        {"unsynchronised: skipped", 3, 0x80, {}, {}, ""},
        {"compressed v2: skipped", 2, 0x40, {}, {}, ""},
        {"version 5: skipped", 5, 0, {}, {}, ""},
    };
    for (const Case &c : cases) {
        Bytes body = c.before;
        append(body, text_frame(c.version == 2 ? 2 : 3, c.version == 2 ? "TT2" : "TIT2", 0, "x"));
        Bytes file = id3v2(c.version, c.flags, body);
        append(file, c.after);
        const Bytes audio = audio_frames(2);
        append(file, audio);
        FileInput in(file);
        ASSERT_EQ(in.result, 0) << c.what;
        EXPECT_STREQ(in.c->title, c.title) << c.what;
        EXPECT_EQ(read_all(in.c), audio) << c.what;
    }
}

TEST(Mp3ReadTest, Id3v1Tag) {
    Bytes file = audio_frames(2);
    append(file, id3v1("Song", "Band", "1999", 5, 17));
    FileInput in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.c->title, "Song");
    EXPECT_STREQ(in.c->author, "Band");
    EXPECT_EQ(in.c->year, 1999);
    EXPECT_EQ(in.c->track, 5);
    EXPECT_STREQ(in.c->genre, "Rock");
    // A genre index past the list names nothing; the reader starts at the audio.
    Bytes other = audio_frames(2);
    append(other, id3v1(std::string(30, 'L'), "", "", 0, 200));
    FileInput second(other);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(std::string(second.c->title), std::string(30, 'L'));
    EXPECT_STREQ(second.c->genre, "");
    EXPECT_EQ(second.c->track, 0);
    EXPECT_EQ(read_all(second.c), other);
}

TEST(Mp3ReadTest, TooShortToReadIsRefused) {
    FileInput in(Bytes{0xFF, 0xFD, 0x84});
    EXPECT_EQ(in.result, -1);
}

// Cut anywhere or with bytes changed, a file opens or is refused and then
// reads to its end; nothing is read outside it (checked by the sanitizer run).
TEST(Mp3ReadTest, DamagedFilesEndCleanly) {
    Bytes body = text_frame(3, "TIT2", 0, std::string(150, 'a'));
    append(body, text_frame(3, "TRCK", 0, "3"));
    append(body, text_frame(3, "TCON", 3, "Jazz"));
    Bytes extended{0, 0, 0, 6, 0, 0, 0, 0, 0, 0};
    append(extended, body);
    Bytes good = id3v2(3, 0x40, extended);
    append(good, audio_frames(2));
    append(good, id3v1("t", "a", "2000", 1, 3));
    auto exercise = [](const Bytes &file) {
        FileInput in(file);
        if (in.result < 0) return;
        read_all(in.c);
    };
    for (size_t n = 0; n <= good.size(); n += (n < 200 ? 1 : 37)) exercise(Bytes(good.begin(), good.begin() + long(n)));
    uint32_t seed = 99;
    for (int i = 0; i < 400; i++) {
        Bytes bad = good;
        for (int k = 0; k < 3; k++) {
            seed = seed * 1664525u + 1013904223u;
            size_t at = (seed >> 8) % 200;
            bad[at] = uint8_t(seed >> 24);
        }
        exercise(bad);
    }
}

// ---------------------------------------------------------------- writer

struct MemoryOutput {
    Container *c = container_alloc();
    explicit MemoryOutput(const Muxer *muxer, uint32_t flags = 0) {
        format_registry_register_all();
        c->muxer = muxer;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
        ContainerStream *st = container_add_stream(c, 0);
        st->codec_session->media_type = MediaType::Audio;
        st->codec_session->codec_id = CodecIdentifier::Mp2;
        st->codec_session->sample_rate = 48000;
        st->codec_session->channels = 2;
        st->codec_session->flags = flags;
    }
    Bytes write(const Bytes &payload) {
        EXPECT_EQ(container_set_output_parameters(c, nullptr), 0);
        EXPECT_EQ(container_write_header(c), 0);
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(payload.data());
        p.payload_size = int(payload.size());
        p.pts = 0;
        EXPECT_EQ(container_write_packet(c, &p), 0);
        EXPECT_EQ(container_write_trailer(c), 0);
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    ~MemoryOutput() { container_free(c); }
};

TEST(Mp3WriteTest, Id3v2TagBytes) {
    MemoryOutput out(&mp2_muxer);
    std::strcpy(out.c->title, "Ti");
    std::strcpy(out.c->genre, "Pop");
    out.c->track = 12;
    const Bytes audio = audio_frames(1);
    Bytes file = out.write(audio);
    // Header, TIT2, TCON, TRCK, TENC with an 11-character text.
    Bytes tag_body = text_frame(4, "TIT2", 3, "Ti");
    append(tag_body, text_frame(4, "TCON", 3, "Pop"));
    append(tag_body, text_frame(4, "TRCK", 3, "12"));
    const size_t tenc = tag_body.size();
    append(tag_body, text_frame(4, "TENC", 3, std::string(11, '?')));
    Bytes expected = id3v2(4, 0, tag_body);
    ASSERT_GE(file.size(), expected.size() + audio.size() + 128);
    for (size_t i = 0; i < expected.size(); i++) {
        if (i >= 10 + tenc + 11) break;  // the identification text is ours to choose
        EXPECT_EQ(file[i], expected[i]) << "byte " << i;
    }
    EXPECT_EQ(file.size(), expected.size() + audio.size() + 128);
    EXPECT_EQ(Bytes(file.begin() + long(expected.size()), file.end() - 128), audio);

    // Read back by our reader: the tags and the audio come back.
    FileInput in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.c->title, "Ti");
    EXPECT_STREQ(in.c->genre, "Pop");
    EXPECT_EQ(in.c->track, 12);
    Bytes back = read_all(in.c);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + long(audio.size())), audio);
}

TEST(Mp3WriteTest, NothingToTagWritesNoTags) {
    MemoryOutput out(&mp3_muxer, CodecFlag::BitExact);
    const Bytes audio = audio_frames(2);
    EXPECT_EQ(out.write(audio), audio);
}

TEST(Mp3WriteTest, Id3v1Fields) {
    struct Case {
        const char *what;
        int year;
        const char *genre;
        int track;
        const char *year_bytes;  // bytes 93-96
        int genre_byte;
    } cases[] = {
        {"year and a genre in other case", 2007, "rOcK", 0, "2007", 17},
        {"three-digit year, last genre", 987, "Dance Hall", 0, "0987", 125},
        {"genre not in the list", 2020, "Chiptune", 9, "2020", ID3V1_GENRE_NONE},
        {"no genre", 0, "", 0, "\0\0\0\0", ID3V1_GENRE_NONE},
        // Five digits do not fit: the field stays empty and the comment whole.
        {"five-digit year", 12345, "Blues", 0, "\0\0\0\0", 0},
        // Nor does a track above 255 fit its byte: no track rather than a wrong one.
        {"track 300", 2001, "", 300, "2001", ID3V1_GENRE_NONE},
    };
    for (const Case &c : cases) {
        MemoryOutput out(&mp3_muxer, CodecFlag::BitExact);
        std::strcpy(out.c->title, std::string(40, 'T').c_str());  // cut to 30
        std::strcpy(out.c->author, "A");
        std::strcpy(out.c->comment, "comment");
        std::strcpy(out.c->genre, c.genre);
        out.c->year = c.year;
        out.c->track = c.track;
        Bytes file = out.write(audio_frames(1));
        ASSERT_GE(file.size(), 128u);
        const uint8_t *t = file.data() + file.size() - 128;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t), 3), "TAG") << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 3), 30), std::string(30, 'T')) << c.what;
        EXPECT_EQ(t[33], 'A');
        EXPECT_EQ(t[34], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 93), 4), std::string(c.year_bytes, 4)) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 97)), "comment") << c.what;
        EXPECT_EQ(t[125], 0);
        EXPECT_EQ(t[126], c.track <= 255 ? c.track : 0) << c.what;
        EXPECT_EQ(t[127], c.genre_byte) << c.what;
    }
    // No title: no ID3v1 tag, even with other texts.
    MemoryOutput untitled(&mp3_muxer, CodecFlag::BitExact);
    std::strcpy(untitled.c->author, "A");
    untitled.c->year = 2000;
    Bytes file = untitled.write(audio_frames(1));
    EXPECT_EQ(std::string(file.end() - 128, file.end() - 125) == "TAG", false);
    EXPECT_EQ(Bytes(file.end() - 384, file.end()), audio_frames(1));
}

// The genre names are lame's list, in its order.
TEST(Mp3WriteTest, GenreNamesMatchLame) {
    if (!test_support::have_program("lame")) GTEST_SKIP() << "lame not installed";
    FILE *p = popen("lame --genre-list 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    int seen = 0;
    while (std::fgets(line, sizeof line, p)) {
        int index = -1;
        char name[200] = "";
        if (std::sscanf(line, " %d %199[^\n]", &index, name) != 2 || index < 0 || index >= ID3V1_GENRE_COUNT) continue;
        EXPECT_STRCASEEQ(id3v1_genre_name(index), name) << index;
        seen++;
    }
    pclose(p);
    EXPECT_EQ(seen, ID3V1_GENRE_COUNT);
    EXPECT_EQ(id3v1_genre_name(ID3V1_GENRE_COUNT), nullptr);
}

// A file lame tags (ID3v1 and an ID3v2.3 tag of UTF-16 texts, which are not
// read) gives its texts through the ID3v1 tag and hands out every byte after
// the ID3v2 tag.
TEST(Mp3ReadTest, LameTaggedFile) {
    if (!test_support::have_program("lame") || !test_support::have_program("sox"))
        GTEST_SKIP() << "lame or sox not installed";
    const std::string d = test_support::make_temp_dir("mp3test");
    ASSERT_FALSE(d.empty());
    const std::string cmd = "cd " + d +
                            " && sox -n -r 44100 -c 2 -b 16 in.wav synth 0.5 sine 440 && "
                            "lame --quiet --tt title --ta artist --tl album --ty 2020 --tn 4 --tg Jazz "
                            "--add-id3v2 in.wav x.mp3";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Bytes file = test_support::read_file(d + "/x.mp3");
    ASSERT_GT(file.size(), 1000u);
    FileInput in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.c->title, "title");
    EXPECT_STREQ(in.c->author, "artist");
    EXPECT_STREQ(in.c->album, "album");
    EXPECT_EQ(in.c->year, 2020);
    EXPECT_EQ(in.c->track, 4);
    EXPECT_STREQ(in.c->genre, "Jazz");
    ASSERT_EQ(std::memcmp(file.data(), "ID3", 3), 0);
    const size_t tag_size = 10 + (size_t(file[6]) << 21 | size_t(file[7]) << 14 | size_t(file[8]) << 7 | file[9]);
    EXPECT_EQ(read_all(in.c), Bytes(file.begin() + long(tag_size), file.end()));
    test_support::remove_tree(d);
}

}  // namespace
