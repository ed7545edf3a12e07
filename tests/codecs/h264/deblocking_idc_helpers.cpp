/*
 * Changes the deblocking filter idc in every slice of an H.264 stream without re-encoding the
 * macroblocks. Each packet is split into unescaped units; parameter sets update one Sequence,
 * which tells rewrite_slice which header fields to step over to reach the idc. The slice is then
 * rebuilt around the new value and the packet reassembled. Sequence persists across packets, so
 * parameter sets must come before the slices that use them. Streams whose headers need more than
 * this parser handles are refused with an error.
 */
#include "codecs/h264/deblocking_idc_helpers.h"

#include <cstddef>

#include "codecs/h264/h264_bits_helpers.h"

namespace {

// MSB-first reads over an unescaped payload; reading past the end sets failed.
struct Reader {
    const std::vector<uint8_t> &data;
    size_t position = 0;  // in bits
    bool failed = false;

    // A failed read returns 0 and does not advance, so callers can read on and test failed once at
    // the end.
    int bit() {
        if (position >= 8 * data.size()) {
            failed = true;
            return 0;
        }
        const int b = (data[position >> 3] >> (7 - (position & 7))) & 1;
        ++position;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n--) v = v << 1 | (uint32_t)bit();
        return v;
    }
    // Exp-Golomb: 00101 has two leading zeros, so the result is 3 plus the last two bits, 4. The
    // zero count stops at 31, which keeps the shift and the sum within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (!bit()) {
            if (failed || ++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Odd codes are positive and even ones negative or zero: 3 gives 2, 4 gives -2.
    int32_t se() {
        const uint32_t v = ue();
        return (v & 1) ? (int32_t)((v + 1) / 2) : -(int32_t)(v / 2);
    }
};

// The parameter set fields that decide which slice header fields are present and how wide they
// are.
struct Sequence {
    int log2_frame_num = 0, poc_type = 0, log2_poc_lsb = 0;
    bool cabac = false, deblocking_control = false, redundant_count = false, weighted = false, bottom_poc = false;
};

// Payloads of the units of one Annex B packet, unescaped, trailing zero bytes dropped.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t> &p) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < p.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : p.size();
        std::vector<uint8_t> u;
        int zeros = 0;
        for (size_t i = starts[k]; i < end; ++i) {
            // A 3 after two zeros is an escape byte: 00 00 03 01 becomes 00 00 01.
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            u.push_back(p[i]);
            zeros = p[i] == 0 ? zeros + 1 : 0;
        }
        while (!u.empty() && u.back() == 0) u.pop_back();
        units.push_back(std::move(u));
    }
    return units;
}

// Reads only as far as the frames-only flag. It returns false for streams whose slice headers
// would hold fields that rewrite_slice does not step over.
bool read_sps(const std::vector<uint8_t> &u, Sequence *q) {
    Reader r{u};
    r.position = 8;
    const uint32_t profile = r.bits(8);
    r.bits(16);                        // constraint flags, level
    r.ue();                            // sps id
    if (profile >= 100) return false;  // no chroma format or scaling lists to step over here
    q->log2_frame_num = (int)r.ue() + 4;
    q->poc_type = (int)r.ue();
    if (q->poc_type == 0) q->log2_poc_lsb = (int)r.ue() + 4;
    // Type 1 would add its own order count deltas to the slice header.
    if (q->poc_type == 1) return false;
    r.ue();  // reference frames
    r.bit();
    r.ue();  // size
    r.ue();
    const bool frames_only = r.bit();  // slice headers of field-capable streams carry field_pic_flag
    return !r.failed && frames_only;
}

// Slice groups are refused because they can add a field to the slice header.
bool read_pps(const std::vector<uint8_t> &u, Sequence *q) {
    Reader r{u};
    r.position = 8;
    r.ue();
    r.ue();
    q->cabac = r.bit();
    q->bottom_poc = r.bit();
    if (r.ue() != 0) return false;  // slice groups
    r.ue();
    r.ue();
    const bool weighted_p = r.bit();
    q->weighted = weighted_p || r.bits(2) != 0;
    r.se();
    r.se();
    r.se();
    q->deblocking_control = r.bit();
    r.bit();
    q->redundant_count = r.bit();
    return !r.failed;
}

// to must lie within the data: a failed read leaves position where it is, and the loop would not
// end.
void copy_bits(Reader *r, size_t to, H264Bits *out) {
    while (r->position < to) out->value(1, (uint32_t)r->bit());
}

// Expects idc 0 or 2, since the two filter offsets are copied after it and the syntax has them
// only when the idc is not 1. The idc's length varies, one bit for 0 and three for 2, so
// everything behind it may shift and needs realigning.
bool rewrite_slice(const std::vector<uint8_t> &u, const Sequence &q, int idc, std::vector<uint8_t> *out,
                   std::string *error) {
    Reader r{u};
    const int nal_ref_idc = u[0] >> 5, type = u[0] & 31;
    r.position = 8;
    r.ue();
    // Types 5 to 9 repeat 0 to 4, so the remainder leaves 0 for P and 2 for I.
    const uint32_t slice_type = r.ue() % 5;
    if (slice_type != 0 && slice_type != 2) {
        *error = "only P and I slices are rewritten";
        return false;
    }
    r.ue();
    r.bits(q.log2_frame_num);
    if (type == 5) r.ue();
    if (q.poc_type == 0) {
        r.bits(q.log2_poc_lsb);
        if (q.bottom_poc) r.se();
    }
    if (q.redundant_count) r.ue();
    if (slice_type == 0) {
        if (r.bit()) r.ue();
        if (r.bit())
            for (uint32_t op = r.ue(); op != 3 && !r.failed; op = r.ue()) r.ue();
    }
    if (nal_ref_idc) {
        if (type == 5) {
            r.bits(2);
        } else if (r.bit()) {
            for (uint32_t op = r.ue(); op != 0 && !r.failed; op = r.ue()) {
                // Operation 3 carries two operands and so passes both tests; operation 5 carries
                // none.
                if (op == 1 || op == 3) r.ue();
                if (op == 2 || op == 3 || op == 4 || op == 6) r.ue();
            }
        }
    }
    if (q.cabac && slice_type != 2) r.ue();
    r.se();
    const size_t idc_at = r.position;
    const uint32_t old_idc = r.ue();
    const size_t after_idc = r.position;
    if (old_idc == 1 || r.failed) {
        *error = "the slice has its filter off, or its header is cut short";
        return false;
    }
    r.se();
    r.se();
    const size_t header_end = r.position;

    // From the unit's header byte on, so that the alignment is the payload's.
    H264Bits b;
    Reader copy{u};
    copy_bits(&copy, idc_at, &b);
    b.ue((uint32_t)idc);
    copy.position = after_idc;
    copy_bits(&copy, header_end, &b);
    if (q.cabac) {
        // cabac_alignment_one_bits, then the arithmetic code as it stands.
        while (b.bit_count() % 8) b.value(1, 1);
        // The arithmetic code starts on a byte boundary, so its bytes can be copied whole. If idc
        // 0 becomes 2 and the header ended at bit 45, it now ends at 47, one padding bit fills
        // byte 5, and the code resumes from byte 6 of the old unit.
        std::vector<uint8_t> bytes = b.bytes();
        bytes.insert(bytes.end(), u.begin() + (long)((header_end + 7) / 8), u.end());
        *out = std::vector<uint8_t>(bytes.begin() + 1, bytes.end());
    } else {
        // The macroblocks up to the stop bit, then the stop bit and alignment afresh.
        size_t stop = 8 * u.size() - 1;
        while (!((u[stop >> 3] >> (7 - (stop & 7))) & 1)) --stop;
        // split_units dropped trailing zero bytes, so the last set bit, the stop bit, is in the
        // final byte. copy carries on from header_end.
        copy_bits(&copy, stop, &b);
        b.value(1, 1);
        while (b.bit_count() % 8) b.value(1, 0);
        const std::vector<uint8_t> bytes = b.bytes();
        *out = std::vector<uint8_t>(bytes.begin() + 1, bytes.end());
    }
    return true;
}

}  // namespace

// On failure the packets before the current one are already rewritten, while the current one and
// those after it are unchanged.
bool rewrite_deblocking_idc(std::vector<std::vector<uint8_t>> *packets, int idc, std::string *error) {
    Sequence q;
    for (std::vector<uint8_t> &packet : *packets) {
        std::vector<uint8_t> rewritten;
        for (const std::vector<uint8_t> &u : split_units(packet)) {
            if (u.empty()) continue;
            const int type = u[0] & 31;
            std::vector<uint8_t> payload(u.begin() + 1, u.end());
            if (type == 7 && !read_sps(u, &q)) {
                *error = "sequence parameter set of a kind not rewritten";
                return false;
            }
            // Without filter control the slices have no idc to replace; with weights a P slice
            // header could hold a weight table ahead of it.
            if (type == 8 && (!read_pps(u, &q) || !q.deblocking_control || q.weighted)) {
                *error = "picture parameter set without filter control, or with weights";
                return false;
            }
            if ((type == 1 || type == 5) && !rewrite_slice(u, q, idc, &payload, error)) return false;
            h264_append_unit(u[0], payload, &rewritten);
        }
        packet = std::move(rewritten);
    }
    return true;
}
