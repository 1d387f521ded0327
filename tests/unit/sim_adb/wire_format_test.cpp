// Byte-level formats of the phone side of ADB: messages, shell_v2 packets,
// sync requests, service names and the interactive terminal's line editing.
#include "adb/adb_message.hpp"
#include "adb/service_request.hpp"
#include "adb/shell_protocol.hpp"
#include "adb/sync_protocol.hpp"
#include "adb/terminal_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "sync_request.hpp"

namespace tessaro::sim::adb {
namespace {

using test::sync_request;

// Builds expected wire data from integers. A string literal would end at its first zero byte when
// converted, and values above 127 don't fit a signed char without the cast.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(AdbMessage, EncodesHeaderLittleEndianWithByteSumAndMagic) {
    // The four bytes of arg0 all differ, so a wrong byte order can't go unnoticed. The sum is 97 +
    // 98 = 195, or 0xc3, and the magic inverts each command byte: 'O' is 0x4f and becomes 0xb0.
    auto msg = encode_message(A_OKAY, 0x01020304, 7, "ab");
    EXPECT_EQ(msg, bytes({'O', 'K', 'A', 'Y',          // command
                          0x04, 0x03, 0x02, 0x01,      // arg0
                          0x07, 0x00, 0x00, 0x00,      // arg1
                          0x02, 0x00, 0x00, 0x00,      // data length
                          0xc3, 0x00, 0x00, 0x00,      // byte sum 'a' + 'b'
                          0xb0, 0xb4, 0xbe, 0xa6}) +   // magic = command ^ 0xffffffff
                       "ab");
    // The decoder gets the whole 26-byte message and must read only the 24 header bytes, leaving
    // the payload to the caller.
    auto header = decode_header(msg);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, A_OKAY);
    EXPECT_EQ(header->arg0, 0x01020304u);
    EXPECT_EQ(header->arg1, 7u);
    EXPECT_EQ(header->data_length, 2u);
}

TEST(AdbMessage, RejectsBadMagicAndShortHeader) {
    auto msg = encode_message(A_WRTE, 1, 2, "x");
    // Byte 20 is the first of the magic, after five 4-byte fields. One flipped bit is enough to
    // break its match with the command.
    msg[20] ^= 1;
    EXPECT_FALSE(decode_header(msg));
    // One byte less than a full header.
    EXPECT_FALSE(decode_header(std::string(23, '\0')));
}

TEST(AdbMessage, BannerCarriesPropertiesAndFeatures) {
    // The arguments are product, model and device, in that order. Each property ends with a
    // semicolon, and the feature list closes the banner without one.
    EXPECT_EQ(device_banner("beyond1ltexx", "SM_G973F", "beyond1"),
              "device::ro.product.name=beyond1ltexx;ro.product.model=SM_G973F;ro.product.device=beyond1;"
              "features=cmd,shell_v2");
}

TEST(ShellProtocol, PacketsAndExitCode) {
    // A packet is one id byte, the length as little-endian u32, then the data: id 2 and length 4
    // for "oops".
    EXPECT_EQ(encode_shell_packet(ShellPacketId::Stderr, "oops"), bytes({2, 4, 0, 0, 0}) + "oops");
    // The exit packet has room for one byte, so 300 arrives as 300 - 256 = 44.
    EXPECT_EQ(encode_shell_exit(300), bytes({3, 1, 0, 0, 0, 300 & 0xff}));

    // Host packets split at every byte still come out whole and in order.
    auto stream = encode_shell_packet(ShellPacketId::Stdin, "hello") + encode_shell_packet(ShellPacketId::CloseStdin, "");
    ShellPacketParser parser;
    std::vector<ShellPacket> got;
    for (char c : stream) {
        // The parser is emptied after every single byte. It has to hold back a partial packet
        // across feeds and hand it out once complete; CloseStdin has no data, so it is complete
        // with the fifth byte of its header.
        parser.feed(std::string(1, c));
        while (auto p = parser.next()) got.push_back(*p);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, ShellPacketId::Stdin);
    EXPECT_EQ(got[0].data, "hello");
    EXPECT_EQ(got[1].id, ShellPacketId::CloseStdin);
}

TEST(SyncParser, PushSequenceSurvivesAnySplit) {
    // What adb push sends: STAT, SEND "path,mode", DATA chunks, DONE with mtime, QUIT.
    std::string wire = sync_request("STAT", "/data/local/tmp/f") + sync_request("SEND", "/data/local/tmp/f,33188") +
                       sync_request("DATA", "hello ") + sync_request("DATA", "world") +
                       bytes({'D', 'O', 'N', 'E', 0x10, 0x20, 0x30, 0x40}) + sync_request("QUIT", "");
    // Pieces of 1, 3 and 7 bytes cut through ids, lengths and payloads at different places, and
    // the last size delivers everything in one feed. Each size starts with a new parser, since no
    // partial request may carry over.
    for (std::size_t split : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size()}) {
        SyncParser parser;
        std::vector<SyncRequest> got;
        for (std::size_t pos = 0; pos < wire.size(); pos += split) {
            parser.feed(std::string_view(wire).substr(pos, split));
            while (auto r = parser.next()) got.push_back(*r);
        }
        // Six requests: the two DATA chunks come out separately and joining them is left to the
        // receiver. The check is fatal because the lines below index the list.
        ASSERT_EQ(got.size(), 6u) << "split " << split;
        EXPECT_EQ(got[0].id, "STAT");
        EXPECT_EQ(got[0].payload, "/data/local/tmp/f");
        EXPECT_EQ(got[1].payload, "/data/local/tmp/f,33188");
        EXPECT_EQ(got[2].payload + got[3].payload, "hello world");
        EXPECT_EQ(got[4].id, "DONE");
        EXPECT_EQ(got[4].arg, 0x40302010u);  // the mtime, no payload follows
        EXPECT_EQ(got[5].id, "QUIT");
        EXPECT_TRUE(parser.error().empty());
    }
}

TEST(SyncParser, RefusesUnknownIdsAndOversizeLengths) {
    struct Case {
        const char* name;
        std::string wire;
    };
    // Both size rows are exactly one byte over their limit, so a limit that is off by one shows
    // up.
    const Case cases[] = {
        {"unknown id", sync_request("ZZZZ", "")},
        {"DATA over 64 KiB", sync_request("DATA", std::string(SYNC_DATA_MAX + 1, 'x'))},
        {"path over 1024", sync_request("SEND", std::string(SYNC_PATH_MAX + 1, 'p'))},
    };
    for (const auto& c : cases) {
        SyncParser parser;
        parser.feed(c.wire);
        // An empty result alone could also mean that more bytes are needed; the error text is what
        // tells a refusal from waiting.
        EXPECT_FALSE(parser.next()) << c.name;
        EXPECT_FALSE(parser.error().empty()) << c.name;
    }
}

TEST(SyncParser, SendTarget) {
    struct Case {
        const char* payload;
        std::optional<std::pair<std::string, std::uint32_t>> want;
    };
    // The last comma separates path and mode, so "/sdcard/with,comma.txt,420" keeps its inner
    // comma. The mode is decimal, 420 being octal 0644, and must consist of digits to the end:
    // "12a" and an empty mode are refused, not read as 12 or 0.
    const Case cases[] = {
        {"/sdcard/a.txt,33188", std::pair<std::string, std::uint32_t>{"/sdcard/a.txt", 33188}},
        {"/sdcard/with,comma.txt,420", std::pair<std::string, std::uint32_t>{"/sdcard/with,comma.txt", 420}},
        {"/sdcard/no-mode", std::nullopt},
        {"/sdcard/x,12a", std::nullopt},
        {"/sdcard/x,", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_send_target(c.payload);
        // Compares presence first and stops on a mismatch, so c.want is read below only when it
        // holds a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.payload;
        if (got) {
            EXPECT_EQ(got->path, c.want->first);
            EXPECT_EQ(got->mode, c.want->second);
        }
    }
}

TEST(SyncReplies, Layouts) {
    EXPECT_EQ(sync_okay(), bytes({'O', 'K', 'A', 'Y', 0, 0, 0, 0}));
    EXPECT_EQ(sync_fail("no"), bytes({'F', 'A', 'I', 'L', 2, 0, 0, 0}) + "no");
    // 0x81a4 is octal 0100644, a regular file with rw-r--r--. The mtime has four different bytes
    // to expose a wrong order.
    EXPECT_EQ(sync_stat(0x81a4, 5, 0x01020304),
              bytes({'S', 'T', 'A', 'T', 0xa4, 0x81, 0, 0,  // mode
                     5, 0, 0, 0,                            // size
                     4, 3, 2, 1}));                         // mtime
    // A directory entry has the three STAT fields, then the name's length and the name. 0x41ed is
    // octal 040755, a directory, and the 1 is the length of "d".
    EXPECT_EQ(sync_dent(0x41ed, 0, 0, "d"),
              bytes({'D', 'E', 'N', 'T', 0xed, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}) + "d");
}

TEST(ServiceRequest, Names) {
    struct Case {
        const char* name;
        std::optional<ServiceKind> kind;
        std::string argument;
        bool v2 = false;
    };
    const Case cases[] = {
        {"shell,v2,TERM=xterm,raw:echo hi", ServiceKind::Shell, "echo hi", true},
        {"shell:ls -l", ServiceKind::Shell, "ls -l", false},
        {"shell,v2,pty:", ServiceKind::Shell, "", true},
        {"shell:a:b", ServiceKind::Shell, "a:b", false},  // only the first colon ends the options
        {"exec:screencap '-p'", ServiceKind::Exec, "screencap '-p'"},
        {"sync:", ServiceKind::Sync, ""},
        {"reboot:", ServiceKind::Reboot, ""},
        {"reboot:bootloader", ServiceKind::Reboot, "bootloader"},
        {"tcpip:5555", ServiceKind::TcpIp, "5555"},
        {"usb:", ServiceKind::Usb, ""},
        {"localabstract:scrcpy_0000002a", ServiceKind::LocalAbstract, "scrcpy_0000002a"},
        {"localabstract:", std::nullopt, ""},
        {"tcp:5000", std::nullopt, ""},
        {"framebuffer:", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_service(c.name);
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind) << c.name;
        EXPECT_EQ(got->argument, c.argument) << c.name;
        EXPECT_EQ(got->shell_v2, c.v2) << c.name;
    }
    // The host's trailing NUL is not part of the command.
    EXPECT_EQ(parse_service(std::string_view("shell:id\0", 9))->argument, "id");
}

TEST(ServiceRequest, StreamedInstallIsRecognisedFromQuotedWords) {
    struct Case {
        const char* exec;
        std::optional<std::uint64_t> size;
    };
    // Quotes are removed before the match, so 'install' counts as the plain word. The size must
    // follow -S and be a number to its end: a missing value and "12x" both give no size, as do
    // commands that aren't an install.
    const Case cases[] = {
        {"cmd package 'install' -S 12345", 12345},
        {"cmd package 'install' '-r' '-d' -S 7", 7},
        {"cmd package 'install' -S", std::nullopt},
        {"cmd package 'install' -S 12x", std::nullopt},
        {"cmd package 'list' 'packages'", std::nullopt},
        {"screencap '-p'", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(streamed_install_size(split_words(c.exec)), c.size) << c.exec;
    // One word for each quoting style: none, single quotes, double quotes with escaped quotes
    // inside, and a backslash that keeps a space.
    EXPECT_EQ(split_words(R"(a 'b c' "d \"e\"" f\ g)"), (std::vector<std::string>{"a", "b c", "d \"e\"", "f g"}));
}

TEST(TerminalLine, EchoesEditsAndHandsOverLines) {
    struct Case {
        // Each element is one feed, so "e", "cho hi" and the return must still form one line.
        std::vector<std::string> keys;  // as the host sends them, possibly split
        std::string echo;
        std::vector<std::string> lines;
        bool end;
        bool interrupted = false;
    };
    // A return ends the line and is echoed as \r\n. Erasing echoes \b, space, \b, which steps
    // back, blanks the character and steps back again; on an empty line it echoes nothing. In the
    // last row the escape byte is dropped while "[A" stays as ordinary text, both in the echo and
    // in the line.
    const Case cases[] = {
        {{"ls\r"}, "ls\r\n", {"ls"}, false},
        {{"e", "cho hi", "\r"}, "echo hi\r\n", {"echo hi"}, false},
        {{"ab\x7f", "c\r"}, "ab\b \bc\r\n", {"ac"}, false},
        {{"\x7f\x7fx\r"}, "x\r\n", {"x"}, false},          // nothing to erase
        {{"rm -rf\x03"}, "rm -rf^C\r\n", {}, false, true},   // Ctrl-C drops the line
        {{"\x04"}, "", {}, true},                              // Ctrl-D on an empty line
        {{"ab\x04"}, "ab", {}, false},                         // ... but not mid-line
        {{"a\x1b[A\r"}, "a[A\r\n", {"a[A"}, false},         // control bytes are not echoed
    };
    for (const auto& c : cases) {
        // A new terminal for each row, since an unfinished line stays in it between feeds.
        TerminalLine t;
        TerminalLine::Result all;
        for (const auto& k : c.keys) {
            // Every feed reports only what it caused: echo and lines are appended, and a flag once
            // raised stays raised, so the total doesn't depend on how the keys were split.
            auto r = t.feed(k);
            all.echo += r.echo;
            all.lines.insert(all.lines.end(), r.lines.begin(), r.lines.end());
            all.end = all.end || r.end;
            all.interrupted = all.interrupted || r.interrupted;
        }
        EXPECT_EQ(all.echo, c.echo) << c.keys[0];
        EXPECT_EQ(all.lines, c.lines) << c.keys[0];
        EXPECT_EQ(all.end, c.end) << c.keys[0];
        EXPECT_EQ(all.interrupted, c.interrupted) << c.keys[0];
    }
    // A lone \n gains a \r, while the \r\n already there isn't doubled.
    EXPECT_EQ(terminal_newlines("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

}  // namespace
}  // namespace tessaro::sim::adb
