// Enumerations and bit sets shared by every demuxer, muxer, codec and the
// front end. Enumerations are signed 32-bit; flag sets are unsigned 32-bit.
#pragma once

#include <cstdint>

// Kind of a stream.
struct MediaType {
    enum : int32_t {
        Unknown = -1,
        Video = 0,
        Audio = 1,
        Data = 2,  // no decoder: other AVI streams, raw transport-stream packets
        Subtitle = 3,
    };
};

// In-memory layout of audio samples (all interleaved). Only S16 is produced
// and accepted by the codecs of this system; the others name the usual kinds.
struct SampleKind {
    enum : int32_t {
        None = -1,
        U8 = 0,
        S16 = 1,
        S32 = 2,
        Float = 3,
        Double = 4,
    };
};

// Coded picture types; 0 means no type.
struct PictureType {
    enum : int32_t {
        None = 0,
        Intra = 1,               // 'I'
        Predicted = 2,           // 'P'
        Bidirectional = 3,       // 'B'
        Sprite = 4,              // 'S' (global motion compensated)
        SwitchingIntra = 5,      // 'i' (H.264 SI slices)
        SwitchingPredicted = 6,  // 'p' (H.264 SP slices)
    };
};

// First flag word of a codec session.
struct CodecFlag {
    enum : uint32_t {
        Obmc = 0x1,
        FixedQuality = 0x2,
        FourMotionVectors = 0x4,
        AlternativeInterVlc = 0x8,
        QuarterPel = 0x10,
        GlobalMotion = 0x20,
        DataPartitioning = 0x80,
        InputPreserved = 0x100,
        Pass1 = 0x200,
        Pass2 = 0x400,
        LoopFilter = 0x800,
        ExternalHuffman = 0x1000,
        Gray = 0x2000,
        EmulatedEdges = 0x4000,
        Psnr = 0x8000,
        Truncated = 0x10000,
        InterlacedDct = 0x40000,
        LowDelay = 0x80000,
        AlternateScan = 0x100000,
        Trellis = 0x200000,
        GlobalHeader = 0x400000,
        BitExact = 0x800000,
        AdvancedIntra = 0x1000000,
        UnrestrictedVectors = 0x2000000,
        CbpRateDistortion = 0x4000000,
        QpRateDistortion = 0x8000000,
        SliceStructured = 0x10000000,
        InterlacedMotion = 0x20000000,
        SvcdScanOffset = 0x40000000,
        ClosedGop = 0x80000000u,
    };
};

// Macroblock partitions an H.264 encoder analyses (CodecSession.partition_mask);
// the values are libx264's.
struct H264Partition {
    enum : uint32_t {
        Intra4x4 = 0x1,
        Intra8x8 = 0x2,
        P8x8 = 0x10,   // P 16x8, 8x16 and 8x8
        P4x4 = 0x20,   // P 8x4, 4x8 and 4x4
        B8x8 = 0x100,  // B 16x8, 8x16 and 8x8
    };
};

// Second flag word of a codec session.
struct CodecFlag2 {
    enum : uint32_t {
        Fast = 0x1,
        StrictGop = 0x2,
        NoOutput = 0x4,
        HeaderInKeyPackets = 0x8,
        BPyramid = 0x10,
        WeightedBiPrediction = 0x20,
        MixedReferences = 0x40,
        Transform8x8 = 0x80,
        FastPSkip = 0x100,
        AccessUnitDelimiters = 0x200,
        BRateDistortion = 0x400,
        IntraVlc = 0x800,
        MemcOnly = 0x1000,
        DropFrameTimecode = 0x2000,
        SkipRateDistortion = 0x4000,
        PartialPictures = 0x8000,
        NonLinearQuant = 0x10000,
    };
};

// Debug word of a codec session; each bit switches on a kind of message.
struct DebugFlag {
    enum : uint32_t {
        PictureInfo = 0x1,
        RateControl = 0x2,
        Bitstream = 0x4,
        MacroblockType = 0x8,
        QuantiserInfo = 0x10,
        MotionInfo = 0x20,
        DctCoefficients = 0x40,
        Skip = 0x80,
        StartCodes = 0x100,
        Timestamps = 0x200,
        ErrorResilience = 0x400,
        ReferenceManagement = 0x800,
        Workarounds = 0x1000,
    };
};

// Where a picture's memory comes from (Picture.buffer_type).
struct BufferType {
    enum : int32_t {
        None = 0,
        Internal = 1,  // the session's picture pool
        User = 2,      // a caller's allocator
        Shared = 4,    // caller's memory used in place
        Copy = 8,      // a copy the codec may not keep
    };
};

// Bits of Picture.reuse_hints.
struct BufferHint {
    enum : uint32_t {
        Valid = 0x1,
        Readable = 0x2,  // the decoder reads the old content
        Preserve = 0x4,
        Reusable = 0x8,
    };
};

// How strictly encoders keep to the standards (CodecSession.compliance).
struct ComplianceLevel {
    enum : int32_t {
        VeryStrict = 2,
        Strict = 1,
        Normal = 0,
        Unofficial = -1,
        Experimental = -2,
    };
};

// Which pictures a stream's decoder may leave out (ContainerStream.discard_level,
// CodecSession.picture_discard_level).
struct DiscardLevel {
    enum : int32_t { Normal = 0, DropBidirectional = 8, DropDisposable = 16, KeyFramesOnly = 32, DropAll = 48 };
};
