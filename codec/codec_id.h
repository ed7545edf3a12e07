// Identifiers of the codings. The numbers are written into files (the feed
// format keeps them), so every value is fixed once given; never renumber.
// Each range counts up without holes from its base.
#pragma once

#include <cstdint>

struct CodecIdentifier {
    enum : int32_t {
        None = 0,

        // Video, counting up from 1.
        Mpeg1Video = 1,
        Mpeg2Video = 2,
        Mpeg2VideoAccelerated = 3,  // MPEG-2 video for hardware-assisted decoding
        H261 = 4,
        H263 = 5,
        RealVideo1 = 6,
        RealVideo2 = 7,
        Mjpeg = 8,
        MjpegB = 9,
        LosslessJpeg = 10,
        Sp5x = 11,
        JpegLs = 12,
        Mpeg4Part2 = 13,
        RawVideo = 14,
        MsMpeg4V1 = 15,
        MsMpeg4V2 = 16,
        MsMpeg4V3 = 17,
        Wmv1 = 18,
        Wmv2 = 19,
        H263Plus = 20,
        IntelH263 = 21,  // has a picture-header parser of its own
        FlashH263 = 22,
        Svq1 = 23,  // 64x64 alignment for its 4:1:0 pictures
        Svq3 = 24,
        DvVideo = 25,
        HuffYuv = 26,
        CreativeYuv = 27,
        H264 = 28,
        Indeo3 = 29,
        Vp3 = 30,
        Theora = 31,
        AsusV1 = 32,
        AsusV2 = 33,
        Zlv1 = 34,
        FourXmVideo = 35,
        Vcr1 = 36,
        Cljr = 37,
        PlayStationMdec = 38,
        RoqVideo = 39,
        InterplayMveVideo = 40,
        XanWingCommander3 = 41,
        XanWingCommander4 = 42,
        AppleRpza = 43,  // 4x4 alignment
        Cinepak = 44,
        WestwoodVqa = 45,
        MicrosoftRle = 46,
        MsVideo1 = 47,
        IdCinVideo = 48,
        PlanarRgb = 49,
        QuickTimeSmc = 50,  // 4x4 alignment
        Flic = 51,
        TrueMotion1 = 52,
        SierraVmdVideo = 53,
        LclMszh = 54,
        LclZlib = 55,
        QuicktimeRle = 56,
        Glimmer = 57,
        Tscc = 58,
        UltiMotion = 59,
        QuickDraw = 60,
        VideoXl = 61,
        Qpeg = 62,
        Mpeg4Part2Library = 63,  // MPEG-4 Part 2 through the outside encoder library
        Png = 64,
        Ppm = 65,
        Pbm = 66,
        Pgm = 67,
        PgmYuv = 68,  // asked for by inputs of the legacy format name
        Pam = 69,
        Zlvhuff = 70,
        RealVideo3 = 71,
        RealVideo4 = 72,
        Vc1 = 73,
        Wmv3 = 74,
        Loco = 75,
        Wnv1 = 76,
        Aasc = 77,
        Indeo2 = 78,
        Fraps = 79,
        TrueMotion2 = 80,
        Bmp = 81,
        CamStudio = 82,
        LaserGamesMmVideo = 83,
        Zmbv = 84,
        AvsGameVideo = 85,
        SmackerVideo = 86,
        NuvVideo = 87,
        Kmvc = 88,
        FlashScreenVideo = 89,
        AvsVideo = 90,  // AVS (GB/T 20090.2) video; also from PS video PES with its signature
        Jpeg2000 = 91,
        Vmnc = 92,
        Vp5 = 93,
        Vp6 = 94,
        Vp6Flash = 95,
        Targa = 96,
        DelphineCinVideo = 97,
        TiertexVideo = 98,
        Tiff = 99,
        Gif = 100,
        H264Reserved = 101,  // reserved, no codec
        DxaVideo = 102,
        Dnxhd = 103,
        ThpVideo = 104,
        Sgi = 105,
        C93Video = 106,
        BethesdaVideo = 107,
        Ptx = 108,
        TxdTexture = 109,

        // PCM audio. Sample bits by range: 16 for ..0003, 8 for ..0004-..0007,
        // 32 for ..0008-..000B, 24 for ..000C-..0010.
        Pcm16Le = 0x10000,
        Pcm16Be = 0x10001,
        PcmU16Le = 0x10002,
        PcmU16Be = 0x10003,
        Pcm8Signed = 0x10004,
        Pcm8Unsigned = 0x10005,
        PcmMuLaw = 0x10006,
        PcmALaw = 0x10007,
        Pcm32Le = 0x10008,
        Pcm32Be = 0x10009,
        PcmU32Le = 0x1000A,
        PcmU32Be = 0x1000B,
        Pcm24Le = 0x1000C,
        Pcm24Be = 0x1000D,
        PcmU24Le = 0x1000E,
        PcmU24Be = 0x1000F,
        PcmDcinema24 = 0x10010,

        // ADPCM audio.
        ImaAdpcmQuickTime = 0x11000,
        ImaAdpcmWav = 0x11001,
        ImaAdpcmDuck3 = 0x11002,
        ImaAdpcmDuck4 = 0x11003,
        WestwoodImaAdpcm = 0x11004,
        ImaAdpcmSmjpeg = 0x11005,
        MicrosoftAdpcm = 0x11006,  // 4 bits per sample
        FourXmAdpcm = 0x11007,
        CdromXaAdpcm = 0x11008,
        AdxAdpcm = 0x11009,
        ElectronicArtsAdpcm = 0x1100A,
        G726Adpcm = 0x1100B,      // 4 bits per sample, block align 1
        CreativeAdpcm = 0x1100C,  // 4 bits per sample
        FlashAdpcm = 0x1100D,
        YamahaAdpcm = 0x1100E,
        SoundBlasterProAdpcm4 = 0x1100F,  // 4 bits per sample
        SoundBlasterProAdpcm3 = 0x11010,  // 3 bits per sample
        SoundBlasterProAdpcm2 = 0x11011,  // 2 bits per sample
        ThpAdpcm = 0x11012,

        // AMR.
        AmrNb = 0x12000,
        AmrWb = 0x12001,

        // RealAudio.
        RealAudio144 = 0x13000,
        RealAudio288 = 0x13001,

        // DPCM audio.
        RoqDpcm = 0x14000,
        InterplayDpcm = 0x14001,
        XanDpcm = 0x14002,
        SolDpcm = 0x14003,

        // Other audio.
        Mp2 = 0x15000,
        Mp3 = 0x15001,
        Aac = 0x15002,
        Mpeg4Aac = 0x15003,
        Ac3 = 0x15004,
        Dts = 0x15005,
        Vorbis = 0x15006,
        DvAudio = 0x15007,
        WmaV1 = 0x15008,
        WmaV2 = 0x15009,  // ASF writes a fixed codec name for it
        Mace3 = 0x1500A,
        Mace6 = 0x1500B,
        SierraVmdAudio = 0x1500C,
        Sonic = 0x1500D,
        SonicLossless = 0x1500E,
        Flac = 0x1500F,
        Mp3Adu = 0x15010,
        Mp3InMp4Multichannel = 0x15011,
        Shorten = 0x15012,  // raw demuxer with a parser
        Alac = 0x15013,
        WestwoodSnd1 = 0x15014,
        Gsm = 0x15015,
        Qdm2 = 0x15016,
        Cook = 0x15017,  // first of the two block-interleaved RealMedia audio names
        TrueSpeech = 0x15018,
        Tta = 0x15019,
        SmackerAudio = 0x1501A,
        Qcelp = 0x1501B,
        WavPack = 0x1501C,
        DelphineCinAudio = 0x1501D,
        Imc = 0x1501E,
        Musepack7 = 0x1501F,
        Mlp = 0x15020,
        MicrosoftGsm = 0x15021,
        Atrac3 = 0x15022,  // second of the two block-interleaved RealMedia audio names

        // Subtitles.
        DvdSubtitle = 0x17000,
        DvbSubtitle = 0x17001,

        // Whole MPEG-2 transport-stream packets in a data stream.
        MpegTsData = 0x20000,
    };
};

// A short fixed name of an identifier ("mpeg1video"), or null for a value
// this build does not know.
const char *codec_identifier_name(int32_t id);

// A four-character code (first character in the low byte) with its letters in
// upper case, for the comparisons that ignore case.
uint32_t codec_tag_upper(uint32_t tag);
