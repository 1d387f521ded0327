// A bit reader over the unit's payload with the emulation-prevention bytes
// taken out, and the sequence parameter set syntax up to the cropping window.
#include "streaming/sps_parser.hpp"

#include <vector>

#include <fmt/format.h>

namespace tessaro::streaming {

namespace {

// Reading past the end sets `failed` and yields zeros, so the syntax walk
// stays linear and the result is checked once at the end.
class BitReader {
public:
    explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::uint32_t bit() {
        if (pos_ >= bytes_.size() * 8) {
            failed = true;
            return 0;
        }
        const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }

    std::uint32_t bits(int count) {
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 1) | bit();
        return v;
    }

    // Unsigned exp-Golomb; values beyond 32 bits are not valid syntax.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (failed || ++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }

    std::int32_t se() {
        const std::uint32_t k = ue();
        const std::int64_t magnitude = (static_cast<std::int64_t>(k) + 1) / 2;
        return static_cast<std::int32_t>(k % 2 ? magnitude : -magnitude);
    }

    bool failed = false;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The payload after the one-byte NAL header, without emulation-prevention
// bytes (the 03 of every 00 00 03).
std::vector<std::uint8_t> rbsp(std::string_view payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (char c : payload) {
        const auto b = static_cast<std::uint8_t>(c);
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::string_view strip_start_code(std::string_view nal) {
    std::size_t zeros = 0;
    while (zeros < nal.size() && nal[zeros] == 0) ++zeros;
    if (zeros >= 2 && zeros < nal.size() && nal[zeros] == 1) return nal.substr(zeros + 1);
    return nal;
}

bool has_chroma_syntax(std::uint32_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

void skip_scaling_list(BitReader& r, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && !r.failed; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

std::optional<SpsInfo> parse_sps(std::string_view nal) {
    nal = strip_start_code(nal);
    if (nal.size() < 4 || (static_cast<std::uint8_t>(nal[0]) & 0x1F) != 7) return std::nullopt;

    BitReader r(rbsp(nal.substr(1)));
    SpsInfo info;
    info.profile_idc = static_cast<std::uint8_t>(r.bits(8));
    info.constraint_flags = static_cast<std::uint8_t>(r.bits(8));
    info.level_idc = static_cast<std::uint8_t>(r.bits(8));
    if (r.ue() > 31) return std::nullopt;  // seq_parameter_set_id

    std::uint32_t chroma_format_idc = 1;  // 4:2:0 unless the profile says otherwise
    bool separate_colour_plane = false;
    if (has_chroma_syntax(info.profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return std::nullopt;
        if (chroma_format_idc == 3) separate_colour_plane = r.bit();
        r.ue();   // bit_depth_luma_minus8
        r.ue();   // bit_depth_chroma_minus8
        r.bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed; ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }

    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        r.bit();  // delta_pic_order_always_zero_flag
        r.se();   // offset_for_non_ref_pic
        r.se();   // offset_for_top_to_bottom_field
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.failed; ++i) r.se();
    } else if (poc_type != 2) {
        return std::nullopt;
    }

    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
    const std::uint64_t height_map_units = std::uint64_t{r.ue()} + 1;
    const std::uint32_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                       // direct_8x8_inference_flag

    std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (r.bit()) {  // frame_cropping_flag
        crop_left = r.ue();
        crop_right = r.ue();
        crop_top = r.ue();
        crop_bottom = r.ue();
    }
    if (r.failed) return std::nullopt;

    // Cropping counts in chroma sample units (luma samples for monochrome
    // or separately coded planes); field coding doubles the vertical unit.
    const std::uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    const std::uint64_t field_factor = 2 - frame_mbs_only;
    std::uint64_t crop_unit_x = 1;
    std::uint64_t crop_unit_y = field_factor;
    if (chroma_array_type != 0) {
        crop_unit_x = chroma_array_type == 3 ? 1 : 2;
        crop_unit_y = (chroma_array_type == 1 ? 2 : 1) * field_factor;
    }

    const std::uint64_t coded_width = width_mbs * 16;
    const std::uint64_t coded_height = height_map_units * 16 * field_factor;
    const std::uint64_t cut_x = (crop_left + crop_right) * crop_unit_x;
    const std::uint64_t cut_y = (crop_top + crop_bottom) * crop_unit_y;
    // H.264 levels stop far below 16384 pixels a side.
    if (coded_width > 16384 || coded_height > 16384 || cut_x >= coded_width || cut_y >= coded_height)
        return std::nullopt;
    info.width = static_cast<int>(coded_width - cut_x);
    info.height = static_cast<int>(coded_height - cut_y);
    return info;
}

std::string codec_string(const SpsInfo& sps) {
    return fmt::format("avc1.{:02X}{:02X}{:02X}", sps.profile_idc, sps.constraint_flags, sps.level_idc);
}

}  // namespace tessaro::streaming
