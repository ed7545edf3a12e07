// The arithmetic decoder against an independent encoder: every bin comes
// back, the stream's end is found where the encoder put it, and a stream cut
// short is reported without reads past its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_cabac_helpers.h"

namespace {

enum class Op { Decision, Bypass, Terminate, Pcm };

struct Step {
    Op op;
    int context;
    int bin;
    size_t encoded_bytes;  // encoder output when the step was written
};

struct EngineCase {
    std::string name;
    int bins;
    int contexts;        // distinct contexts used (from ctxIdx 0)
    double one_share;    // probability of a 1 for decisions
    double bypass_share;
    double terminate_share;  // terminate bins of 0 between the others
    int pcm_every;       // a terminate of 1, raw bytes and a restart every so many bins (0 never)
    int initial_qp;      // context states as an I slice at this QP; -1: every state 0 or 125 alternately
    size_t cut;          // keep only this many bytes of the stream (0: all)
};

std::vector<Step> make_steps(const EngineCase &c, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Step> steps;
    for (int i = 0; i < c.bins; ++i) {
        Step s{Op::Decision, 0, 0, 0};
        const double r = u(rng);
        if (c.pcm_every && i % c.pcm_every == c.pcm_every - 1)
            s.op = Op::Pcm;
        else if (r < c.bypass_share)
            s.op = Op::Bypass;
        else if (r < c.bypass_share + c.terminate_share)
            s.op = Op::Terminate;
        s.context = int(rng() % unsigned(c.contexts));
        // Skewed contexts: context k prefers 1 with its own share, so some
        // run long MPS stretches and others flip often.
        const double share = c.one_share * (s.context % 2 ? 1.0 : 0.5) + (s.context % 3 == 0 ? 0.0 : 0.02);
        s.bin = s.op == Op::Terminate || s.op == Op::Pcm ? 0 : (u(rng) < share ? 1 : 0);
        steps.push_back(s);
    }
    return steps;
}

void initial_states(const EngineCase &c, uint8_t *states) {
    if (c.initial_qp >= 0) {
        init_h264_cabac_states(states, 1, 0, c.initial_qp);
    } else {
        for (int i = 0; i < H264_CABAC_STATES; ++i) states[i] = i % 2 ? 125 : 0;
    }
}

const std::vector<uint8_t> kPcm = {0x00, 0xFF, 0x80, 0x01, 0x00, 0x00, 0x03};

std::vector<uint8_t> encode(const EngineCase &c, std::vector<Step> &steps) {
    uint8_t states[H264_CABAC_STATES];
    initial_states(c, states);
    TestCabacEncoder e;
    for (Step &s : steps) {
        switch (s.op) {
        case Op::Decision: e.decision(states + s.context, s.bin); break;
        case Op::Bypass: e.bypass(s.bin); break;
        case Op::Terminate: e.terminate(0); break;
        case Op::Pcm:
            e.terminate(1);
            e.raw_bytes(kPcm);
            break;
        }
        s.encoded_bytes = e.size();
    }
    e.terminate(1);
    return e.bytes();
}

void PrintTo(const EngineCase &c, std::ostream *os) { *os << c.name; }

class CabacEngine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(CabacEngine, DecodesTheEncodersBins) {
    const EngineCase &c = GetParam();
    std::mt19937 rng(1234u + unsigned(c.bins));
    std::vector<Step> steps = make_steps(c, rng);
    const std::vector<uint8_t> stream = encode(c, steps);
    const size_t size = c.cut ? std::min(c.cut, stream.size()) : stream.size();
    ASSERT_GT(size, 0u);
    // Exactly the stream's bytes on the heap: any read past them is caught by the sanitizer build.
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    std::memcpy(data.get(), stream.data(), size);

    uint8_t states[H264_CABAC_STATES];
    initial_states(c, states);
    CabacDecoder d{};
    cabac_decoder_prepare(&d);
    cabac_decoder_start(&d, data.get(), int(size));
    size_t wrong = 0, first_wrong = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        int bin = 0;
        switch (s.op) {
        case Op::Decision: bin = cabac_decoder_decode_decision(&d, states + s.context); break;
        case Op::Bypass: bin = decode_h264_cabac_bypass(&d); break;
        case Op::Terminate: bin = decode_h264_cabac_terminate(&d); break;
        case Op::Pcm: {
            bin = decode_h264_cabac_terminate(&d) ? 0 : 1;  // compared with s.bin 0
            const uint8_t *pcm = cabac_decoder_byte_position(&d);
            const uint8_t *end = data.get() + size;
            if (pcm + kPcm.size() <= end) {
                EXPECT_EQ(0, std::memcmp(pcm, kPcm.data(), kPcm.size())) << "samples of step " << i;
                cabac_decoder_start(&d, pcm + kPcm.size(), int(end - pcm - kPcm.size()));
            } else {
                cabac_decoder_start(&d, end, 0);
            }
            break;
        }
        }
        // Bins whose bits the encoder had written well inside what is kept must come back.
        const bool checked = !c.cut || s.encoded_bytes + 8 <= size;
        if (checked && bin != s.bin) {
            ++wrong;
            if (first_wrong == steps.size()) first_wrong = i;
        }
    }
    EXPECT_EQ(0u, wrong) << "first wrong bin at step " << first_wrong << " of " << steps.size();
    if (!c.cut) {
        EXPECT_EQ(1, decode_h264_cabac_terminate(&d)) << "end of the slice";
        EXPECT_EQ(data.get() + size, cabac_decoder_byte_position(&d)) << "the stream's last byte is the flush's";
        EXPECT_FALSE(cabac_decoder_overrun(&d));
    } else {
        EXPECT_TRUE(cabac_decoder_overrun(&d)) << "a stream cut to " << size << " of " << stream.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CabacEngine,
    ::testing::Values(
        EngineCase{"few_contexts", 5000, 4, 0.3, 0.0, 0.0, 0, 26, 0},
        EngineCase{"mixed_bypass_terminate", 20000, 24, 0.4, 0.25, 0.05, 0, 30, 0},
        EngineCase{"long_mps_runs", 30000, 3, 0.0, 0.0, 0.0, 0, 51, 0},
        EngineCase{"lps_heavy_renormalisation", 20000, 8, 0.97, 0.0, 0.0, 0, 0, 0},
        EngineCase{"extreme_states", 10000, 460, 0.5, 0.0, 0.0, 0, -1, 0},
        EngineCase{"bypass_runs", 20000, 2, 0.5, 0.9, 0.0, 0, 26, 0},
        EngineCase{"pcm_restarts", 6000, 16, 0.35, 0.1, 0.02, 997, 20, 0},
        EngineCase{"tiny_stream", 3, 1, 0.5, 0.0, 0.0, 0, 26, 0},
        EngineCase{"cut_in_the_middle", 20000, 24, 0.4, 0.2, 0.01, 0, 30, 900},
        EngineCase{"cut_to_one_byte", 2000, 8, 0.5, 0.3, 0.0, 0, 30, 1}),
    [](const auto &info) { return info.param.name; });

// The first bits of a stream whose bytes are all 0xFF are read as codIOffset
// 511: no valid stream starts so, but the engine must take it without fault.
TEST(CabacEngineDamage, AllOnesAndEmptyInputsStayInBounds) {
    for (int size : {0, 1, 2, 3, 17}) {
        std::unique_ptr<uint8_t[]> data(new uint8_t[size > 0 ? size : 1]);
        std::memset(data.get(), 0xFF, size_t(size > 0 ? size : 1));
        uint8_t states[H264_CABAC_STATES];
        init_h264_cabac_states(states, 2, 1, 28);
        CabacDecoder d{};
        cabac_decoder_prepare(&d);
        cabac_decoder_start(&d, data.get(), size);
        for (int i = 0; i < 2000; ++i) {
            cabac_decoder_decode_decision(&d, states + i % 460);
            decode_h264_cabac_bypass(&d);
            decode_h264_cabac_terminate(&d);
        }
        EXPECT_TRUE(cabac_decoder_overrun(&d)) << size;
        EXPECT_LE(d.read_pointer, data.get() + size + 4) << size;
    }
}

// Context states from m and n: the end points of the clip and both sides of
// the MPS split, for contexts whose (m, n) every model shares.
TEST(CabacContextInit, StatesFollowTheClipAndTheMpsSplit) {
    struct Row {
        int ctx, slice_type, idc, qp, state;
    };
    // ctx 60 (0, 41): pre 41 -> pStateIdx 22, MPS 0. ctx 61 (0, 63): pre 63 -> state 0.
    // ctx 6 (-28, 127) at QP 0: pre 127 clipped to 126 -> pStateIdx 62, MPS 1;
    // at QP 51: (-28*51)>>4 = -90 (floor) -> pre 37 -> pStateIdx 26, MPS 0.
    // ctx 0 (20, -15) at QP 0: pre -15 clipped to 1 -> pStateIdx 62, MPS 0.
    // QPs outside 0..51 are clipped first.
    const Row rows[] = {
        {60, 1, 0, 26, 44}, {61, 2, 2, 40, 0}, {6, 1, 0, 0, 125}, {6, 3, 1, 51, 52},
        {0, 1, 0, 0, 124},  {6, 1, 0, -5, 125}, {6, 1, 0, 60, 52},
    };
    for (const Row &r : rows) {
        uint8_t states[H264_CABAC_STATES];
        init_h264_cabac_states(states, r.slice_type, r.idc, r.qp);
        EXPECT_EQ(r.state, states[r.ctx]) << "ctx " << r.ctx << " qp " << r.qp;
    }
}

}  // namespace
