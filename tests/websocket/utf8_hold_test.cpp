// q_utf8_hold_t, utf8_incomplete_tail and utf8_valid: a sender's cut
// character is held back for WebSocket receivers while its data is text, so
// each receiver gets whole characters in every text frame, however the
// sender's reads or fragments are cut and interleaved; data that is no text
// is never held.
#include "tests/websocket/ws_test_util.h"
#include "websocket/q_utf8_hold.h"

#include <gtest/gtest.h>

namespace {

using wstest::bytes;
using wstest::of;

TEST(Utf8Tail, CountsTheBytesOfAnUnfinishedCharacter)
{
    struct tail_case {
        const char* name;
        bytes data;
        std::uint32_t tail;
    };
    const tail_case cases[] = {
        {"empty", {}, 0},
        {"ASCII", of("abc"), 0},
        {"whole two-byte character", {'a', 0xC3, 0xA9}, 0},
        {"lead byte of two", {'a', 0xC3}, 1},
        {"lead byte alone", {0xE2}, 1},
        {"two of three", {'a', 0xE2, 0x82}, 2},
        {"three of four", {0xF0, 0x9F, 0x98}, 3},
        {"whole four-byte character", {0xF0, 0x9F, 0x98, 0x80}, 0},
        {"continuation bytes without a lead", {'a', 0x80, 0x80}, 0},
        {"overlong second byte is not held", {0xE0, 0x80}, 0},
        {"surrogate second byte is not held", {0xED, 0xA0}, 0},
        {"above U+10FFFF is not held", {0xF4, 0x90}, 0},
        {"narrow lead with a valid second byte", {0xF4, 0x8F, 0xBF}, 3},
        {"never-valid byte", {'a', 0xFF}, 0},
        {"0xC0 is no lead", {0xC0}, 0},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_incomplete_tail(c.data.data(), c.data.size()), c.tail);
    }
}

TEST(Utf8Valid, TellsWholeValidTextFromTheRest)
{
    struct valid_case {
        const char* name;
        bytes data;
        bool valid;
    };
    const bytes ascii = of("0123456789abcdefghijklmnop");
    const valid_case cases[] = {
        {"empty", {}, true},
        {"ASCII past several words", ascii, true},
        {"characters of 2, 3 and 4 bytes", of("\u00e9\u20ac\U0001F600\U0010FFFF"), true},
        {"unfinished character at the end", {'a', 0xE2, 0x82}, false},
        {"lone continuation byte", {'a', 0x80, 'b'}, false},
        {"overlong form", {0xC0, 0x80}, false},
        {"overlong three-byte form", {0xE0, 0x80, 0x80}, false},
        {"surrogate", {0xED, 0xA0, 0x80}, false},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
        {"never-valid byte", {'a', 0xFF}, false},
        {"ASCII inside a character", {0xE2, 'a', 0xAC}, false},
        {"invalid byte right after a word of ASCII", wstest::join(bytes(ascii.begin(), ascii.begin() + 8), {0x80}),
         false},
        {"invalid byte at the end of a long ASCII run", wstest::join(ascii, {0xFE}), false},
        {"character after a long ASCII run", wstest::join(ascii, of("\u00e9")), true},
    };
    for (const valid_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_valid(c.data.data(), c.data.size()), c.valid);
    }
}

// One sender's reads, each put into a buffer with the hold's room in front;
// what its WebSocket receivers get of each read.
struct sender {
    q_utf8_hold_t hold;
    bytes buffer = bytes(q_utf8_hold_t::ROOM + 256);

    bytes read(const bytes& data)
    {
        if (!data.empty())
            std::memcpy(buffer.data() + q_utf8_hold_t::ROOM, data.data(), data.size());
        const std::uint8_t* start = nullptr;
        const std::uint64_t n = hold.wrap(buffer.data() + q_utf8_hold_t::ROOM, data.size(), &start);
        EXPECT_LE(hold.count, 3u);
        return bytes(start, start + n);
    }
    bytes leave()
    {
        const std::uint8_t* start = nullptr;
        const std::uint64_t n = hold.release(&start);
        return bytes(start, start + n);
    }
};

bool whole_characters(const bytes& s)
{
    q_ws_t probe;
    probe.version.store(13);
    probe.reset_scan();
    return probe.classify(s.data(), s.size()) == 1 && probe.utf8_opcode.load() == 1;
}

// A stream of 1- to 4-byte characters, cut into three reads at every pair
// of positions: every span is whole characters, and together they are the
// stream.
TEST(Utf8Hold, EveryCutPositionGivesWholeCharacters)
{
    const bytes stream = of("a\u00e9\u20ac\U0001F600z\u0E2A\u00e9");
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "cuts " << i << " " << j);
            sender s;
            bytes got;
            const bytes parts[3] = {bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(i)),
                                    bytes(stream.begin() + static_cast<std::ptrdiff_t>(i),
                                          stream.begin() + static_cast<std::ptrdiff_t>(j)),
                                    bytes(stream.begin() + static_cast<std::ptrdiff_t>(j), stream.end())};
            for (const bytes& part : parts) {
                const bytes span = s.read(part);
                EXPECT_TRUE(whole_characters(span));
                got = wstest::join(got, span);
            }
            EXPECT_EQ(s.leave(), bytes{});
            EXPECT_EQ(got, stream);
        }
    }
}

// Reads of one raw sender and the spans its WebSocket receivers get: a cut
// character waits only while the read is valid UTF-8 up to the cut; any
// other read goes out whole, with the bytes held before it in front.
TEST(Utf8Hold, OnlyTextIsHeldBack)
{
    struct reads_case {
        const char* name;
        std::vector<bytes> reads;
        std::vector<bytes> spans;
        bytes left;  // what goes out when the sender leaves
    };
    const bytes ascii13 = of("abcdefghijklm");
    const reads_case cases[] = {
        {"text cut inside a character", {{'a', 'b', 0xE2, 0x82}, {0xAC}}, {of("ab"), of("\u20ac")}, {}},
        {"invalid byte at the start, one byte of a character at the end",
         {{0xFF, 'a', 'b', 0xC3}}, {{0xFF, 'a', 'b', 0xC3}}, {}},
        {"invalid byte in the middle, two bytes at the end",
         {{'a', 0x80, 'b', 0xE2, 0x82}}, {{'a', 0x80, 'b', 0xE2, 0x82}}, {}},
        {"invalid byte just before three bytes at the end",
         {{'a', 0xFE, 0xF0, 0x9F, 0x98}}, {{'a', 0xFE, 0xF0, 0x9F, 0x98}}, {}},
        {"overlong form before the cut", {{0xC0, 0x80, 'a', 0xC3}}, {{0xC0, 0x80, 'a', 0xC3}}, {}},
        {"surrogate before the cut", {{0xED, 0xA0, 0x80, 0xC3}}, {{0xED, 0xA0, 0x80, 0xC3}}, {}},
        {"invalid byte past a long ASCII run", {wstest::join(ascii13, {0x80, 'z', 0xC3})},
         {wstest::join(ascii13, {0x80, 'z', 0xC3})}, {}},
        {"held bytes go out with a read that is no text",
         {{'x', 0xF0, 0x9F}, {0x98, 0x80, 0xFE, 0xC3}}, {of("x"), {0xF0, 0x9F, 0x98, 0x80, 0xFE, 0xC3}}, {}},
        {"held bytes and a read that does not continue them", {{'x', 0xC3}, of("yz")}, {of("x"), {0xC3, 'y', 'z'}}, {}},
        {"held bytes and a read that continues them into no text",
         {{'x', 0xE2}, {0x82, 'y', 0xC3}}, {of("x"), {0xE2, 0x82, 'y', 0xC3}}, {}},
        {"a character in three reads", {{0xF0}, {0x9F}, {0x98, 0x80}}, {{}, {}, of("\U0001F600")}, {}},
        {"whole read of a cut character, then the sender leaves", {{0xF0, 0x9F}}, {{}}, {0xF0, 0x9F}},
        {"end marker", {{0xFF}}, {{0xFF}}, {}},
    };
    for (const reads_case& c : cases) {
        SCOPED_TRACE(c.name);
        sender s;
        std::vector<bytes> spans;
        for (const bytes& r : c.reads)
            spans.push_back(s.read(r));
        EXPECT_EQ(spans, c.spans);
        EXPECT_EQ(s.leave(), c.left);
    }
}

TEST(Utf8Hold, HeldBytesGoOutAloneWhenTheSenderLeaves)
{
    sender s;
    EXPECT_EQ(s.read({'x', 0xF0, 0x9F}), of("x"));
    EXPECT_EQ(s.read({0x98}), bytes{}) << "still unfinished: nothing for WebSocket receivers";
    EXPECT_EQ(s.leave(), (bytes{0xF0, 0x9F, 0x98}));
    EXPECT_EQ(s.leave(), bytes{});
    EXPECT_EQ(s.read(of("ok")), of("ok"));
}

// Raw sender A writes "x" and the first byte of "é", raw sender B writes
// "abc", then A the rest: the receiver gets three text frames, each valid
// UTF-8, and stays text.
TEST(Utf8Hold, InterleavedSendersKeepTheReceiverText)
{
    sender a, b;
    q_ws_t receiver;
    receiver.version.store(13);
    receiver.reset_scan();
    std::vector<bytes> frames;
    auto deliver = [&](const bytes& span) {
        std::uint8_t half[64];
        std::uint64_t taken = 0;
        const std::uint64_t size = receiver.encode_part(half, sizeof(half), span.data(), span.size(), &taken);
        if (!span.empty())
            frames.emplace_back(half, half + size);
    };
    deliver(a.read({'x', 0xC3}));
    deliver(b.read(of("abc")));
    deliver(a.read({0xA9}));
    const std::vector<bytes> expected = {{0x81, 0x01, 'x'}, {0x81, 0x03, 'a', 'b', 'c'}, {0x81, 0x02, 0xC3, 0xA9}};
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(receiver.utf8_opcode.load(), 1);
}

// A WebSocket sender's frames, all in one read and each in a read of its
// own: raw receivers get every payload as it is; WebSocket receivers get
// the fragments of a text message as whole characters (a fragment whose
// bytes are all held back gives an empty span, and so no frame), binary
// messages and text that is no UTF-8 as they are, and what is held goes out
// with the next fragment or at the end of the message. Unmasked frames
// leave only a 2-byte header in front of their payload.
TEST(Utf8Hold, FragmentsOfATextMessageBecomeWholeCharacters)
{
    struct client_frame_spec {
        std::uint8_t first;
        bytes payload;
        bool masked = true;
    };
    struct fragments_case {
        const char* name;
        std::vector<client_frame_spec> frames;
        std::vector<bytes> spans;  // per data frame
    };
    const bool unmasked = false;
    const fragments_case cases[] = {
        {"\u00e9 cut after its first byte", {{0x01, {0xC3}}, {0x80, {0xA9}}}, {{}, of("\u00e9")}},
        {"ab\u20acxy cut after one byte of \u20ac", {{0x01, {'a', 'b', 0xE2}}, {0x80, {0x82, 0xAC, 'x', 'y'}}},
         {of("ab"), of("\u20acxy")}},
        {"ab\u20acxy cut after two bytes of \u20ac", {{0x01, {'a', 'b', 0xE2, 0x82}}, {0x80, {0xAC, 'x', 'y'}}},
         {of("ab"), of("\u20acxy")}},
        {"an emoji cut twice", {{0x01, {0xF0}}, {0x00, {0x9F, 0x98}}, {0x80, {0x80}}}, {{}, {}, of("\U0001F600")}},
        {"hi \U0001F600 cut after 2 of its 4 bytes", {{0x01, {'h', 'i', ' ', 0xF0, 0x9F}}, {0x80, {0x98, 0x80}}},
         {of("hi "), of("\U0001F600")}},
        {"cut on character boundaries", {{0x01, of("ab")}, {0x00, of("\u00e9")}, {0x80, of("\u20ac")}},
         {of("ab"), of("\u00e9"), of("\u20ac")}},
        {"empty fragment while a character is held", {{0x01, {'a', 0xC3}}, {0x00, {}}, {0x80, {0xA9}}},
         {of("a"), {}, of("\u00e9")}},
        {"binary message cut inside a character", {{0x02, {'a', 0xC3}}, {0x80, {0xA9}}}, {{'a', 0xC3}, {0xA9}}},
        {"text that is no UTF-8", {{0x01, {'a', 0xFF, 0xC3}}, {0x80, {0xA9}}}, {{'a', 0xFF, 0xC3}, {0xA9}}},
        {"held bytes go out with a fragment that is no text",
         {{0x01, {'a', 0xE2}}, {0x00, {0x82, 0xFF, 0xC3}}, {0x80, of("b")}},
         {of("a"), {0xE2, 0x82, 0xFF, 0xC3}, of("b")}},
        {"a message that ends inside a character", {{0x01, {'a', 0xE2}}, {0x80, {0x82}}}, {of("a"), {0xE2, 0x82}}},
        {"an unfragmented message is never held", {{0x81, {'a', 0xC3}}, {0x81, {0xA9}}}, {{'a', 0xC3}, {0xA9}}},
        {"a ping between fragments", {{0x01, {0xC3}}, {0x89, of("p")}, {0x80, {0xA9}}}, {{}, of("\u00e9")}},
        {"a new message while a character is held", {{0x01, {'a', 0xC3}}, {0x82, {0x01}}}, {of("a"), {0xC3, 0x01}}},
        {"three bytes held in front of a 2-byte header, between other frames",
         {{0x81, of("xyz"), unmasked}, {0x01, {'a', 0xF0, 0x9F, 0x98}, unmasked}, {0x80, {0x80, 'b'}, unmasked},
          {0x81, of("next"), unmasked}},
         {of("xyz"), of("a"), of("\U0001F600b"), of("next")}},
        {"three bytes held in front of an empty unmasked frame",
         {{0x01, {0xF0, 0x9F, 0x98}, unmasked}, {0x80, {}, unmasked}, {0x81, of("z"), unmasked}},
         {{}, {0xF0, 0x9F, 0x98}, of("z")}},
        {"two bytes held in front of a 2-byte header",
         {{0x01, {'a', 0xE2, 0x82}, unmasked}, {0x80, {0xAC}, unmasked}, {0x82, {0x07}, unmasked}},
         {of("a"), of("\u20ac"), {0x07}}},
    };
    for (const fragments_case& c : cases) {
        for (const bool one_read : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (one_read ? ", one read" : ", a read per frame"));
            wstest::in_place_sender s;
            std::vector<wstest::in_place_sender::delivery> got;
            bytes wire;
            std::vector<bytes> payloads;
            for (const client_frame_spec& f : c.frames) {
                const bytes one = wstest::client_frame(f.first, f.payload, f.masked);
                if ((f.first & 0x08) == 0)
                    payloads.push_back(f.payload);
                wire = wstest::join(wire, one);
                if (!one_read) {
                    ASSERT_TRUE(s.read(one, got));
                }
            }
            if (one_read) {
                ASSERT_TRUE(s.read(wire, got));
            }
            std::vector<bytes> raw, spans;
            for (const auto& d : got) {
                raw.push_back(d.raw);
                spans.push_back(d.ws);
            }
            EXPECT_EQ(raw, payloads) << "raw receivers get every byte at once";
            EXPECT_EQ(spans, c.spans);
            EXPECT_EQ(s.leave(), bytes{});
        }
    }
}

TEST(Utf8Hold, AWebSocketSenderThatLeavesMidMessageReleasesWhatItHeld)
{
    wstest::in_place_sender s;
    std::vector<wstest::in_place_sender::delivery> got;
    ASSERT_TRUE(s.read(wstest::client_frame(0x01, {'a', 0xE2, 0x82}, true), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ws, of("a"));
    EXPECT_EQ(s.leave(), (bytes{0xE2, 0x82}));
    EXPECT_EQ(s.leave(), bytes{});
}

} // namespace
