// The byte layouts of the control messages, read field by field.
#include "scrcpy/control_message.hpp"

#include <fmt/format.h>

namespace tessaro::sim::control {

namespace {

// Reads big-endian fields; any read past the end marks the message incomplete.
class Reader {
public:
    // Keeps only a view, so the buffer must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // Stays true once set, which lets the decoder read all fields of a message in a row and test
    // for missing bytes once at the end.
    bool short_read() const { return short_; }
    std::size_t position() const { return pos_; }

    // Shifts in one byte at a time, highest first: 01 0E gives 270. If too few bytes are left it
    // returns 0 and moves to the end, so a later field cannot be read from the leftover bytes. The
    // size must not exceed 8, the width of the result.
    std::uint64_t uint(int size) {
        if (pos_ + size > bytes_.size()) {
            short_ = true;
            pos_ = bytes_.size();
            return 0;
        }
        std::uint64_t v = 0;
        // The cast keeps bytes from 0x80 up from being sign-extended, which would set all the
        // higher bits of the value.
        for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos_++]);
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    // Gives all n bytes or an empty string, never a partial one. The size is checked before
    // copying, so a large length from the stream allocates nothing while the bytes are still
    // missing.
    std::string bytes(std::size_t n) {
        if (pos_ + n > bytes_.size()) {
            short_ = true;
            pos_ = bytes_.size();
            return {};
        }
        std::string out(bytes_.substr(pos_, n));
        pos_ += n;
        return out;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool short_ = false;
};

const char* touch_action_name(std::uint8_t a) {
    switch (a) {
        case ACTION_DOWN: return "down";
        case ACTION_UP: return "up";
        case ACTION_MOVE: return "move";
        default: return "other";
    }
}

const char* key_action_name(std::uint8_t a) { return a == KEY_ACTION_DOWN ? "down" : a == KEY_ACTION_UP ? "up" : "other"; }

std::string pointer_name(std::uint64_t id) { return id == POINTER_ID_MOUSE ? "mouse" : std::to_string(id); }

// Keeps a logged text on one line: a newline becomes \x0a, and quotes and backslashes get a
// backslash. The comparison is unsigned because UTF-8 bytes could otherwise count as negative and
// be escaped as control characters.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// Reads the type byte, then the fields in wire order, so the order of the reads below is the
// protocol itself. No state is kept between calls: after Incomplete the caller passes the same
// bytes again with more appended, and after Complete it drops the consumed bytes first.
DecodeResult decode_control_message(std::string_view bytes) {
    DecodeResult result;
    // The result is Incomplete with type 0, which equals TYPE_INJECT_KEYCODE, so the message has
    // meaning only once the status is Complete.
    if (bytes.empty()) return result;
    Reader r(bytes);
    ControlMessage& m = result.message;
    m.type = r.u8();
    switch (m.type) {
        case TYPE_INJECT_KEYCODE:
            m.action = r.u8();
            m.keycode = r.u32();
            m.repeat = r.u32();
            m.metastate = r.u32();
            break;
        case TYPE_INJECT_TEXT:
        case TYPE_SET_CLIPBOARD: {
            // Both types end in a 32-bit length and the text; the clipboard message has 9 more
            // bytes in front, the sequence and the paste flag.
            if (m.type == TYPE_SET_CLIPBOARD) {
                m.sequence = r.u64();
                m.paste = r.u8() != 0;
            }
            const std::uint32_t length = r.u32();
            // Rejects an oversized length as soon as its 4 bytes are there, instead of waiting for
            // text that may never come. 1048576 is still accepted, 1048577 is not. If the length
            // itself is cut off, the message goes on to end as Incomplete.
            if (!r.short_read() && length > MAX_TEXT_BYTES) {
                result.status = DecodeStatus::Invalid;
                result.error = fmt::format("text length {} exceeds {}", length, MAX_TEXT_BYTES);
                return result;
            }
            m.text = r.bytes(length);
            break;
        }
        // 32 bytes in total, counting the type byte.
        case TYPE_INJECT_TOUCH_EVENT:
            m.action = r.u8();
            m.pointer_id = r.u64();
            // Positions are signed on the wire, so FF FF FF FF becomes -1.
            m.x = static_cast<std::int32_t>(r.u32());
            m.y = static_cast<std::int32_t>(r.u32());
            m.width = r.u16();
            m.height = r.u16();
            m.pressure = r.u16();
            m.action_button = r.u32();
            m.buttons = r.u32();
            break;
        case TYPE_INJECT_SCROLL_EVENT:
            m.x = static_cast<std::int32_t>(r.u32());
            m.y = static_cast<std::int32_t>(r.u32());
            m.width = r.u16();
            m.height = r.u16();
            // Signed 16-bit fractions: apply_control_message divides them by 32768, so 80 00
            // becomes -32768 and then -1.0.
            m.hscroll = static_cast<std::int16_t>(r.u16());
            m.vscroll = static_cast<std::int16_t>(r.u16());
            m.buttons = r.u32();
            break;
        case TYPE_BACK_OR_SCREEN_ON:
            m.action = r.u8();
            break;
        case TYPE_GET_CLIPBOARD:
            m.copy_key = r.u8();
            break;
        case TYPE_SET_DISPLAY_POWER:
            m.display_on = r.u8() != 0;
            break;
        case TYPE_UHID_CREATE: {
            m.uhid_id = r.u16();
            m.vendor_id = r.u16();
            m.product_id = r.u16();
            // The descriptor size comes after a name of variable length, so the name has to be
            // read first. If the name is cut off, the reader is already at the end and the size
            // reads as 0. The length fields limit the name to 255 bytes and the descriptor to
            // 65535, so no separate limit is checked.
            const std::uint8_t name_length = r.u8();
            m.text = r.bytes(name_length);
            const std::uint16_t descriptor_size = r.u16();
            m.data = r.bytes(descriptor_size);
            break;
        }
        case TYPE_UHID_INPUT: {
            m.uhid_id = r.u16();
            const std::uint16_t size = r.u16();
            m.data = r.bytes(size);
            break;
        }
        case TYPE_UHID_DESTROY:
            m.uhid_id = r.u16();
            break;
        case TYPE_START_APP: {
            const std::uint8_t length = r.u8();
            m.text = r.bytes(length);
            break;
        }
        // These consist of the type byte alone, so consumed will be 1.
        case TYPE_EXPAND_NOTIFICATION_PANEL:
        case TYPE_EXPAND_SETTINGS_PANEL:
        case TYPE_COLLAPSE_PANELS:
        case TYPE_ROTATE_DEVICE:
        case TYPE_OPEN_HARD_KEYBOARD_SETTINGS:
        case TYPE_RESET_VIDEO:
            break;
        // Without framing, the length of an unknown message cannot be known, so there is no way to
        // skip to the next one.
        default:
            result.status = DecodeStatus::Invalid;
            result.error = fmt::format("Unknown event type: {}", m.type);
            return result;
    }
    // Returns with the default status Incomplete and consumed 0; the message may be partly filled,
    // with zeros for the fields that were missing.
    if (r.short_read()) return result;
    result.status = DecodeStatus::Complete;
    // The length of this message, not of the buffer: a 2-byte back-or-screen-on message followed
    // by others gives 2.
    result.consumed = r.position();
    return result;
}

// Bytes supplied by the client are quoted or printed as hex, so they cannot break the line.
std::string describe(const ControlMessage& m) {
    switch (m.type) {
        case TYPE_INJECT_KEYCODE:
            return fmt::format("key {} keycode={} repeat={} metastate={}", key_action_name(m.action), m.keycode, m.repeat,
                               m.metastate);
        case TYPE_INJECT_TEXT:
            return "text " + quote_text(m.text);
        case TYPE_INJECT_TOUCH_EVENT:
            return fmt::format("touch {} pointer={} x={} y={} frame={}x{} pressure={} action_button={} buttons={}",
                               touch_action_name(m.action), pointer_name(m.pointer_id), m.x, m.y, m.width, m.height,
                               m.pressure, m.action_button, m.buttons);
        case TYPE_INJECT_SCROLL_EVENT:
            return fmt::format("scroll x={} y={} frame={}x{} hscroll={} vscroll={} buttons={}", m.x, m.y, m.width,
                               m.height, m.hscroll, m.vscroll, m.buttons);
        case TYPE_BACK_OR_SCREEN_ON:
            return fmt::format("back_or_screen_on {}", key_action_name(m.action));
        case TYPE_EXPAND_NOTIFICATION_PANEL: return "expand_notification_panel";
        case TYPE_EXPAND_SETTINGS_PANEL: return "expand_settings_panel";
        case TYPE_COLLAPSE_PANELS: return "collapse_panels";
        case TYPE_GET_CLIPBOARD: return fmt::format("get_clipboard copy_key={}", m.copy_key);
        case TYPE_SET_CLIPBOARD:
            return fmt::format("set_clipboard sequence={} paste={} text={}", m.sequence, m.paste, quote_text(m.text));
        case TYPE_SET_DISPLAY_POWER: return fmt::format("set_display_power on={}", m.display_on);
        case TYPE_ROTATE_DEVICE: return "rotate_device";
        // The ids are padded to four hex digits, so 0x46d is logged as 046d.
        case TYPE_UHID_CREATE:
            return fmt::format("uhid_create id={} vendor={:04x} product={:04x} name={} report_desc={}", m.uhid_id,
                               m.vendor_id, m.product_id, quote_text(m.text), to_hex(m.data));
        case TYPE_UHID_INPUT: return fmt::format("uhid_input id={} data={}", m.uhid_id, to_hex(m.data));
        case TYPE_UHID_DESTROY: return fmt::format("uhid_destroy id={}", m.uhid_id);
        case TYPE_OPEN_HARD_KEYBOARD_SETTINGS: return "open_hard_keyboard_settings";
        case TYPE_START_APP: return "start_app " + quote_text(m.text);
        case TYPE_RESET_VIDEO: return "reset_video";
        // A Complete message from decode_control_message does not get here, since the decoder
        // accepts just the types listed above. A new type needs a case in both functions.
        default: return fmt::format("unknown type {}", m.type);
    }
}

// The bytes 0A FF give "0A FF", and empty input gives an empty string. Three characters per byte
// are reserved, one more than needed because the first byte has no space before it.
std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out += fmt::format("{:02X}", static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

}  // namespace tessaro::sim::control
