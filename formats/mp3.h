// MPEG audio files: a bare sequence of MPEG audio frames, optionally behind an
// ID3v2 tag and followed by a 128-byte ID3v1 tag. The reader hands out plain
// chunks and lets the MPEG audio parser cut frames; the tags fill the
// container's text fields. The writer puts an ID3v2.4 tag before and an ID3v1
// tag after the packets.
#pragma once

#include <cstdint>

#include "container/container.h"

inline constexpr int ID3V1_TAG_SIZE = 128;
inline constexpr int ID3V2_HEADER_SIZE = 10;
// Bytes of the chunks the reader hands out.
inline constexpr int MP3_PACKET_SIZE = 1024;
// Genres 0..ID3V1_GENRE_COUNT - 1 have names; the writer stores
// ID3V1_GENRE_NONE when the container's genre is none of them.
inline constexpr int ID3V1_GENRE_COUNT = 126;
inline constexpr int ID3V1_GENRE_NONE = 255;

// Name of an ID3v1 genre index, null beyond the list.
const char *id3v1_genre_name(int index);

// Whether the 10 bytes are an ID3v2 header we accept as one.
bool id3v2_header_recognised(const uint8_t *bytes);

// 51 for an ID3v2 header or three frames in a row from the start, 25 for
// three in a row further in, 1 for any single frame, else 0.
int mp3_demuxer_probe(const ProbeBuffer *probe);
// 0, ResultCode::NoMemory when the stream cannot be made, -1 when the first
// 10 bytes cannot be read.
int mp3_demuxer_open(Container *container, const ContainerParameters *parameters);
// Count read, or ResultCode::Io at the end.
int mp3_demuxer_next_packet(Container *container, Packet *packet);
int mp3_do_nothing(Container *container);

int mp3_muxer_write_header(Container *container);
int mp3_muxer_write_packet(Container *container, Packet *packet);
int mp3_muxer_write_trailer(Container *container);

// Reader "mp3" (extensions mp2, mp3, m2a); writers "mp2" (layer II by
// default) and "mp3", which differ only in their default codec.
extern Demuxer mp3_demuxer;
extern Muxer mp2_muxer;
extern Muxer mp3_muxer;
