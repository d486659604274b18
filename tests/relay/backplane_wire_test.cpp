// The backplane's wire: room tokens and subjects, a packet's headers from
// the views a real raw sender's hold-back makes and back, the presence
// messages, and the bounded tables about other hubs.
#include "relay/backplane_wire.h"

#include "websocket/q_utf8_hold.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The string's bytes, so payloads can be compared as byte vectors.
bytes of(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

// Builds a header value as the broker reports it: the text, its length, and how many times the
// header appeared. A null text stands for an absent header, with length and count 0.
broker_header_value value(const char* text, std::uint32_t count = 1)
{
    broker_header_value v;
    v.text = text;
    v.length = text ? static_cast<std::uint32_t>(std::strlen(text)) : 0;
    v.count = text ? count : 0;
    return v;
}

// What a receiving hub's broker would give for the headers a hub formatted.
packet_header_values values_of(const packet_header_text& t)
{
    packet_header_values v;
    // Each formatted header goes to its field by name. A field the text does not carry stays
    // absent, as it would on a real receiving hub.
    for (std::uint32_t i = 0; i < t.count; ++i) {
        const std::string name = t.list[i].name;
        broker_header_value x = value(t.list[i].value);
        if (name == HEADER_HUB)
            v.hub = x;
        else if (name == HEADER_SEQ)
            v.seq = x;
        else if (name == HEADER_CONN)
            v.conn = x;
        else if (name == HEADER_FRONT)
            v.front = x;
        else if (name == HEADER_CUT)
            v.cut = x;
    }
    return v;
}

// What a receiving client's delivery rests on: the raw bytes, the WebSocket bytes, and the flag
// that marks the WebSocket bytes as a message, which keeps an empty message apart from no message.
struct views {
    bytes raw;
    bytes ws;
    bool ws_message;
};

views views_of(const payload_ref& p)
{
    return {bytes(p.data, p.data + p.length), bytes(p.ws_data, p.ws_data + p.ws_length), p.ws_message};
}

// A packet through the wire: headers made, formatted, parsed, and the
// payload's views rebuilt in a buffer of the receiving hub.
views across(const payload_ref& p)
{
    packet_headers sent;
    // The hub id, seq 7 and conn 3 are distinct values, so a field that lands in the wrong header
    // fails the checks below.
    EXPECT_TRUE(describe_packet(p, 0x0123456789abcdefull, 7, 3, sent));
    packet_header_text text;
    // format renders the headers as name and value text, and values_of hands them back the way a
    // broker would.
    text.format(sent);
    packet_headers received;
    EXPECT_EQ(parse_packet_headers(values_of(text), received), wire_result::ours);
    EXPECT_EQ(received.hub, 0x0123456789abcdefull);
    EXPECT_EQ(received.seq, 7u);
    EXPECT_EQ(received.conn, 3u);
    // The payload is copied CUT_MAX bytes into the buffer, the layout every receiving_views call
    // in these tests uses; an empty payload skips the copy.
    bytes buffer(CUT_MAX + p.length + 1);
    if (p.length)
        std::memcpy(buffer.data() + CUT_MAX, p.data, p.length);
    payload_ref out{};
    EXPECT_TRUE(receiving_views(received, buffer.data() + CUT_MAX, p.length, out));
    return views_of(out);
}

} // namespace

// Worked example: "/" is the byte 0x2F, bits 00101111. These split into the 5-bit groups 00101 and
// 111, padded with zeros to 11100. Those values are 5 and 28, which are f and 4 in the base32
// alphabet (a to z, then 2 to 7), and no = padding is added.
TEST(RoomToken, EncodesPathsInLowercaseBase32WithoutPadding)
{
    struct {
        const char* path;
        const char* token;
    } cases[] = {
        {"/", "f4"}, {"/a", "f5qq"}, {"/lobby", "f5wg6ytcpe"}, {"/a.b", "f5qs4yq"},
        {"/a/b", "f5qs6yq"}, {"/*", "f4va"}, {"/12345", "f4ytemzugu"},
    };
    // Each token must also decode back to its exact path, so the encoding is checked both ways.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char token[ROOM_TOKEN_MAX + 1];
        const auto n = encode_room_token(reinterpret_cast<const std::uint8_t*>(c.path),
                                         static_cast<std::uint32_t>(std::strlen(c.path)), token);
        EXPECT_EQ(std::string(token, n), c.token);
        std::uint8_t path[ROOM_PATH_MAX];
        std::uint32_t path_n = 0;
        ASSERT_TRUE(decode_room_token(c.token, static_cast<std::uint32_t>(std::strlen(c.token)), path, path_n));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(path), path_n), c.path);
    }
}

TEST(RoomToken, EveryLengthUpToTheLongestPathRoundTrips)
{
    // The fixed seed keeps the paths the same on every run. Bytes 0x21 + rng() % 94 fall in
    // 0x21..0x7E, the printable characters other than the blank.
    std::mt19937 rng(5);
    for (std::uint32_t n = 1; n <= ROOM_PATH_MAX; ++n) {
        bytes path(n);
        for (auto& b : path)
            b = static_cast<std::uint8_t>(0x21 + rng() % 94);
        char token[ROOM_TOKEN_MAX + 1];
        const auto length = encode_room_token(path.data(), n, token);
        // The length is the bit count divided by 5, rounded up; a 3-byte path has 24 bits and
        // takes (24 + 4) / 5 = 5 characters.
        ASSERT_EQ(length, (n * 8 + 4) / 5);
        for (std::uint32_t i = 0; i < length; ++i)
            ASSERT_TRUE((token[i] >= 'a' && token[i] <= 'z') || (token[i] >= '2' && token[i] <= '7'));
        std::uint8_t back[ROOM_PATH_MAX];
        std::uint32_t back_n = 0;
        ASSERT_TRUE(decode_room_token(token, length, back, back_n)) << n;
        ASSERT_EQ(bytes(back, back + back_n), path);
    }
    char token[ROOM_TOKEN_MAX + 1];
    const bytes too_long(ROOM_PATH_MAX + 1, 'a');
    // A path longer than ROOM_PATH_MAX, or an empty one, encodes to nothing and returns length 0.
    EXPECT_EQ(encode_room_token(too_long.data(), ROOM_PATH_MAX + 1, token), 0u);
    EXPECT_EQ(encode_room_token(too_long.data(), 0, token), 0u);
}

TEST(RoomToken, DecodingRefusesEveryOtherSpelling)
{
    // A token eight characters longer than the one a path of ROOM_PATH_MAX bytes produces.
    const std::string longest((ROOM_PATH_MAX * 8 + 4) / 5 + 8, 'a');
    // Refused here: uppercase; f5, whose leftover bits after the byte are not zero; one or three
    // characters, a length no whole byte count gives, and six, which is no byte count's length
    // either; padding; 0, 1, 8 and -, which are outside the alphabet; and a token longer than any
    // path.
    for (const std::string& token : {std::string(""), std::string("F4"), std::string("f5"), std::string("f"),
                                     std::string("f4a"), std::string("f4vaf4"), std::string("f4="), std::string("f0"),
                                     std::string("f1"), std::string("f8"), std::string("f-"), longest}) {
        SCOPED_TRACE(token);
        std::uint8_t path[ROOM_PATH_MAX];
        std::uint32_t n = 0;
        EXPECT_FALSE(decode_room_token(token.data(), static_cast<std::uint32_t>(token.size()), path, n));
    }
}

TEST(RelaySubjects, NameEachKindAndTellReceivedOnesApart)
{
    // The name must be a single subject token, so a name with a dot is refused and set returns
    // false.
    relay_subjects s;
    ASSERT_FALSE(s.set("a.b"));
    ASSERT_TRUE(s.set("main"));
    EXPECT_STREQ(s.data, "relayhub.main.data");
    EXPECT_STREQ(s.hubs, "relayhub.main.hubs");
    // all has > where the kind goes, the broker's wildcard for every subject under the name.
    EXPECT_STREQ(s.all, "relayhub.main.>");
    char room[SUBJECT_MAX + 1];
    // A room subject ends with the path's token; /a/b becomes f5qs6yq.
    ASSERT_TRUE(s.room_subject(reinterpret_cast<const std::uint8_t*>("/a/b"), 4, room));
    EXPECT_STREQ(room, "relayhub.main.room.f5qs6yq");

    // Only the configured name with an exact kind is classified. An extra token, text glued onto a
    // kind, another name, or a room token that fails to decode is unknown.
    struct {
        const char* subject;
        subject_kind kind;
        const char* path;
    } cases[] = {
        {"relayhub.main.data", subject_kind::data, ""},
        {"relayhub.main.hubs", subject_kind::hubs, ""},
        {"relayhub.main.room.f5qs6yq", subject_kind::room, "/a/b"},
        {"relayhub.main.room.f4", subject_kind::room, "/"},
        {"relayhub.main.room.", subject_kind::unknown, ""},
        {"relayhub.main.room.F4", subject_kind::unknown, ""},
        {"relayhub.main.room.ai", subject_kind::unknown, ""},  // decodes to 0x02: not printable
        {"relayhub.main.room.ea", subject_kind::unknown, ""},  // decodes to a blank
        {"relayhub.main.room.f4.x", subject_kind::unknown, ""},
        {"relayhub.main.data.x", subject_kind::unknown, ""},
        {"relayhub.main.datax", subject_kind::unknown, ""},
        {"relayhub.mainx.data", subject_kind::unknown, ""},
        {"relayhub.other.data", subject_kind::unknown, ""},
        {"relayhub.main", subject_kind::unknown, ""},
        {"", subject_kind::unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        std::uint8_t path[ROOM_PATH_MAX];
        // n starts at 99, so every subject that is not a room must set the path length to 0 rather
        // than leave it unchanged.
        std::uint32_t n = 99;
        EXPECT_EQ(s.classify(c.subject, static_cast<std::uint32_t>(std::strlen(c.subject)), path, n), c.kind);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(path), n), c.path);
    }
}

TEST(PacketHeaders, ARawSendersViewsCrossIntactAtEveryCut)
{
    // Text with characters of every length (and the same with a byte that
    // is no UTF-8, which holds nothing back), read in pieces cut at every
    // place: each read's views, as the sender's hold-back makes them, must
    // come out of the wire the same, and the WebSocket views together must
    // be the text.
    for (const std::string& text : {std::string("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\xe2\x82\xac"),
                                   std::string("a\xc3\xa9\xe2\x82\xff\xf0\x9f\x98\x80z\xe2\x82\xac")})
    for (std::size_t first = 1; first < text.size(); ++first) {
        for (std::size_t second = first + 1; second <= text.size(); ++second) {
            q_utf8_hold_t hold;
            std::string ws_all;
            std::string raw_all;
            const std::size_t cuts[] = {0, first, second, text.size()};
            for (int piece = 0; piece < 3; ++piece) {
                const std::size_t n = cuts[piece + 1] - cuts[piece];
                if (n == 0)
                    continue;
                // The ROOM bytes ahead of the read let wrap place bytes held from the previous
                // read directly in front of this one.
                bytes buffer(q_utf8_hold_t::ROOM + n);
                std::memcpy(buffer.data() + q_utf8_hold_t::ROOM, text.data() + cuts[piece], n);
                std::uint8_t* data = buffer.data() + q_utf8_hold_t::ROOM;
                const std::uint8_t* whole = nullptr;
                // wrap gives the WebSocket view: this read without an unfinished character at its
                // end, with any bytes held from the previous read in front.
                const std::uint64_t whole_n = hold.wrap(data, n, &whole);
                // A raw sender's read is never a WebSocket message of its own, so ws_message is
                // false.
                const payload_ref p{data, n, whole, whole_n, false};
                const views sent = views_of(p);
                const views got = across(p);
                // Both the raw and the WebSocket view must come out of the wire byte for byte as
                // they went in; the cut pair is printed on failure.
                ASSERT_EQ(got.raw, sent.raw) << first << " " << second;
                ASSERT_EQ(got.ws, sent.ws) << first << " " << second;
                // A read that is held back entirely has no WebSocket bytes and must not arrive as
                // an empty WebSocket message.
                if (sent.ws.empty()) {
                    ASSERT_FALSE(got.ws_message);
                }
                ws_all.append(got.ws.begin(), got.ws.end());
                raw_all.append(got.raw.begin(), got.raw.end());
            }
            const std::uint8_t* rest = nullptr;
            // Bytes still held when the stream ends go over as a packet with no raw bytes, so the
            // WebSocket side still gets them.
            const std::uint64_t rest_n = hold.release(&rest);
            if (rest_n) {
                const views got = across({rest, 0, rest, rest_n, false});
                EXPECT_TRUE(got.raw.empty());
                ws_all.append(got.ws.begin(), got.ws.end());
            }
            // Joined in order, each view must give back the whole text, whatever the cuts.
            EXPECT_EQ(ws_all, text);
            EXPECT_EQ(raw_all, text);
        }
    }
}

TEST(PacketHeaders, AWebSocketSendersTextFragmentsCrossIntactAtEveryCut)
{
    // One text message in three fragments, cut at every place: each
    // fragment's views, as the hold-back makes them in the decoder's place,
    // come out of the wire the same.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
    // first and second reach the end inclusive, so empty fragments at the start, in the middle and
    // at the end are tried too.
    for (std::size_t first = 0; first <= text.size(); ++first) {
        for (std::size_t second = first; second <= text.size(); ++second) {
            q_utf8_hold_t hold;
            std::string ws_all;
            const std::size_t cuts[] = {0, first, second, text.size()};
            for (int piece = 0; piece < 3; ++piece) {
                const std::size_t n = cuts[piece + 1] - cuts[piece];
                // A 2-byte header, the payload, and the decoder's NUL.
                bytes frame(2 + n + 1);
                std::memcpy(frame.data() + 2, text.data() + cuts[piece], n);
                // The first fragment is TEXT, the others CONTINUATION, and the third is marked
                // final. The WebSocket views of the three fragments alone must then make up the
                // whole text, with no release call.
                const q_frame_views v = hold.wrap_frame(piece == 0 ? WS_OP_TEXT : WS_OP_CONTINUATION, piece == 2,
                                                        frame.data(), frame.data() + 2, n);
                // An empty fragment, or one with WebSocket bytes, counts as a message; a non-empty
                // fragment held back entirely does not.
                const payload_ref p{v.data, n, v.ws_data, v.ws_length, n == 0 || v.ws_length != 0};
                const views sent = views_of(p);
                const views got = across(p);
                ASSERT_EQ(got.raw, sent.raw) << first << " " << second;
                ASSERT_EQ(got.ws, sent.ws) << first << " " << second;
                // Unlike the raw case, the message flag itself must cross unchanged.
                ASSERT_EQ(got.ws_message, sent.ws_message) << first << " " << second;
                ws_all.append(got.ws.begin(), got.ws.end());
            }
            EXPECT_EQ(ws_all, text);
        }
    }
}

TEST(PacketHeaders, AWebSocketSendersMessagesCrossAsMessagesEmptyOnesIncluded)
{
    // The last payload ends like a cut euro sign, yet as a whole message it must cross with no
    // front and no cut.
    for (const std::string& payload : {std::string(""), std::string("hello"), std::string("\xe2\x82")}) {
        SCOPED_TRACE(payload);
        const bytes b = of(payload);
        const payload_ref p{b.data(), b.size(), b.data(), b.size(), true};
        packet_headers h;
        // The ids are arbitrary; only front_length and cut are checked here.
        ASSERT_TRUE(describe_packet(p, 1, 1, 1, h));
        EXPECT_EQ(h.front_length, 0);
        EXPECT_EQ(h.cut, 0) << "a binary message ending like a cut character is not cut";
        const views got = across(p);
        EXPECT_EQ(got.raw, b);
        EXPECT_EQ(got.ws, b);
        EXPECT_TRUE(got.ws_message);
    }
}

TEST(PacketHeaders, AForeignMessageIsOnePacketForEveryClient)
{
    packet_headers h;
    // No headers of ours at all makes the message foreign: it came from another publisher.
    EXPECT_EQ(parse_packet_headers({}, h), wire_result::foreign);
    for (const std::string& payload : {std::string(""), std::string("x\xe2\x82")}) {
        bytes buffer(CUT_MAX + payload.size() + 1);
        std::memcpy(buffer.data() + CUT_MAX, payload.data(), payload.size());
        payload_ref out{};
        // With foreign headers the payload is taken as it is, with both views whole and nothing
        // held or put in front.
        ASSERT_TRUE(receiving_views(h, buffer.data() + CUT_MAX, payload.size(), out));
        EXPECT_EQ(out.length, payload.size());
        EXPECT_EQ(out.ws_length, payload.size());
        // Even the empty foreign payload is delivered as an empty message, so every client gets
        // one packet.
        EXPECT_TRUE(out.ws_message) << "an empty one is an empty WebSocket message";
    }
}

TEST(PacketHeaders, ParsingIsStrict)
{
    const char* hub = "0123456789abcdef";
    // The five header values, plus how often the hub header appears. The cases cover the largest
    // 64-bit numbers, a partial character in front with and without a cut, and each way a value
    // can be malformed: missing, repeated, uppercase or wrong-length hub; zero, leading zero,
    // sign, blank or overflow in a number; a front that is odd-length or bad hex, a whole
    // character, a continuation or an overlong start; and a cut of 0, above 3, or empty.
    struct {
        const char* hub;
        const char* seq;
        const char* conn;
        const char* front;
        const char* cut;
        std::uint32_t repeats;
        wire_result result;
    } cases[] = {
        {hub, "1", "0", nullptr, nullptr, 1, wire_result::ours},
        {hub, "18446744073709551615", "18446744073709551615", "e282", "2", 1, wire_result::ours},
        {hub, "1", "0", "c3", nullptr, 1, wire_result::ours},
        {hub, "1", "0", "f09f98", "3", 1, wire_result::ours},
        {nullptr, "1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, nullptr, "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "1", nullptr, nullptr, nullptr, 1, wire_result::malformed},
        {nullptr, nullptr, nullptr, nullptr, "1", 1, wire_result::malformed},
        {nullptr, nullptr, nullptr, "c3", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", nullptr, nullptr, 2, wire_result::malformed},
        {"0123456789ABCDEF", "1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {"0123456789abcde", "1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {"0123456789abcdef0", "1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {"0000000000000000", "1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "0", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "01", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "+1", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "1 ", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "18446744073709551616", "0", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "1", "-1", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "1", "", nullptr, nullptr, 1, wire_result::malformed},
        {hub, "1", "0", "", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", "c", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", "C3", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", "zz", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", "41", nullptr, 1, wire_result::malformed},      // a whole character
        {hub, "1", "0", "c3a9", nullptr, 1, wire_result::malformed},    // a whole character
        {hub, "1", "0", "82", nullptr, 1, wire_result::malformed},      // no lead byte
        {hub, "1", "0", "e0", nullptr, 1, wire_result::ours},
        {hub, "1", "0", "e080", nullptr, 1, wire_result::malformed},    // an overlong form's start
        {hub, "1", "0", "f09f9880", nullptr, 1, wire_result::malformed},
        {hub, "1", "0", nullptr, "0", 1, wire_result::malformed},
        {hub, "1", "0", nullptr, "4", 1, wire_result::malformed},
        {hub, "1", "0", nullptr, "12", 1, wire_result::malformed},
        {hub, "1", "0", nullptr, "", 1, wire_result::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hub ? c.hub : "-") + " " + (c.seq ? c.seq : "-") + " " + (c.conn ? c.conn : "-") +
                     " " + (c.front ? c.front : "-") + " " + (c.cut ? c.cut : "-"));
        // Only the hub header takes the case's repeat count; the others appear once when present.
        packet_header_values v{value(c.hub, c.repeats), value(c.seq), value(c.conn), value(c.front), value(c.cut)};
        packet_headers h;
        EXPECT_EQ(parse_packet_headers(v, h), c.result);
        // A parse that is not ours must leave the output hub at 0.
        if (c.result != wire_result::ours) {
            EXPECT_EQ(h.hub, 0u);
        }
    }
}

TEST(PacketHeaders, ACutThatDoesNotFitThePayloadIsRefused)
{
    // cut counts the bytes at the payload's end that make an unfinished character, and front holds
    // bytes to put before the payload. receiving_views must refuse any pair the payload does not
    // bear out.
    struct {
        const char* payload;
        std::uint8_t front_length;
        std::uint8_t front0;
        std::uint8_t cut;
        bool fits;
    } cases[] = {
        {"a\xe2\x82", 0, 0, 2, true},
        {"a\xe2\x82", 0, 0, 1, false},   // the cut is not the whole unfinished character
        {"ab", 0, 0, 1, false},          // nothing unfinished at the end
        {"", 0, 0, 1, false},            // more cut than there is
        {"\x82", 1, 0xe2, 2, true},      // front and payload both held off
        {"\x82\xac", 1, 0xe2, 0, true},  // the front completes a character
        {"\xff\xe2\x82", 0, 0, 2, false},  // no text before the cut: nothing is held
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        packet_headers h;
        // hub and seq are nonzero, so only front and cut decide each case.
        h.hub = 1;
        h.seq = 1;
        h.front_length = c.front_length;
        h.front[0] = c.front0;
        h.cut = c.cut;
        const std::size_t n = std::strlen(c.payload);
        bytes buffer(CUT_MAX + n + 1);
        std::memcpy(buffer.data() + CUT_MAX, c.payload, n);
        payload_ref out{};
        EXPECT_EQ(receiving_views(h, buffer.data() + CUT_MAX, n, out), c.fits);
    }
}

TEST(PacketHeaders, TheirWireSizeStaysWithinTheBoundAtTheirLongest)
{
    packet_headers h;
    // ~0 gives 18446744073709551615, the widest decimal number, and front and cut at 3 are their
    // largest, so this is the longest header block.
    h.hub = ~0ull;
    h.seq = ~0ull;
    h.conn = ~0ull;
    h.front_length = 3;
    h.cut = 3;
    packet_header_text t;
    t.format(h);
    ASSERT_EQ(t.count, 5u);
    // The status line, plus the closing CRLF, plus a name, ": ", value and CRLF for each of the
    // five headers, must equal PACKET_HEADERS_MAX exactly.
    std::uint64_t size = std::strlen("NATS/1.0\r\n") + 2;
    for (std::uint32_t i = 0; i < t.count; ++i)
        size += std::strlen(t.list[i].name) + 2 + std::strlen(t.list[i].value) + 2;
    EXPECT_EQ(size, PACKET_HEADERS_MAX);
}

TEST(Hello, RoundTripsAndRefusesEverythingElse)
{
    for (hello_kind k : {hello_kind::arrive, hello_kind::alive, hello_kind::leave}) {
        // Hub 0xfeed, seq 9, each kind in turn, and a packet length of 4096.
        hello_message m{0xfeedull, 9, k, 4096};
        hello_header_text t;
        t.format(m);
        // The four formatted values, given back in order as a broker would report them.
        hello_header_values v{value(t.list[0].value), value(t.list[1].value), value(t.list[2].value),
                              value(t.list[3].value)};
        hello_message back;
        ASSERT_TRUE(parse_hello(v, 0, back));
        EXPECT_EQ(back.hub, m.hub);
        EXPECT_EQ(back.seq, m.seq);
        EXPECT_EQ(back.kind, k);
        EXPECT_EQ(back.packet_length, 4096u);
        EXPECT_FALSE(parse_hello(v, 1, back)) << "a presence message has no payload";
    }
    const char* hub = "000000000000feed";
    // The packet length must lie between 1 and 4294967296 (2^32) inclusive, so 0 and 2^32 + 1 are
    // refused. The kind must be one of the exact lowercase words.
    struct {
        const char* hub;
        const char* seq;
        const char* hello;
        const char* length;
        bool valid;
    } cases[] = {
        {hub, "1", "alive", "4294967296", true},
        {hub, "1", "alive", "4294967297", false},
        {hub, "1", "alive", "0", false},
        {hub, "1", "Alive", "4096", false},
        {hub, "1", "alive ", "4096", false},
        {hub, "1", "hello", "4096", false},
        {hub, "1", nullptr, "4096", false},
        {hub, "1", "alive", nullptr, false},
        {hub, nullptr, "alive", "4096", false},
        {nullptr, "1", "alive", "4096", false},
        {"0000000000000000", "1", "alive", "4096", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hello ? c.hello : "-") + " " + (c.length ? c.length : "-"));
        hello_message m;
        EXPECT_EQ(parse_hello({value(c.hub), value(c.seq), value(c.hello), value(c.length)}, 0, m), c.valid);
    }
}

TEST(HubTable, RemembersAtMostItsCapacityForgettingTheLongestUnheardFirst)
{
    hub_table t;
    // Hub 1 is our own, and 4096 is our packet length.
    t.reset(1, 4096);
    // Hubs 100 onward arrive at times 0, 1, 2 and so on until the table is full, and none is
    // forgotten on the way.
    for (std::uint64_t i = 0; i < hub_table::CAPACITY; ++i) {
        const auto o = t.hear({100 + i, 1, hello_kind::arrive, 4096}, static_cast<std::int64_t>(i));
        ASSERT_EQ(o.what, hub_table::heard::arrived);
        ASSERT_EQ(o.forgotten, 0u);
    }
    EXPECT_EQ(t.count, hub_table::CAPACITY);
    // Hub 100 speaks again: 101 is now the one unheard longest.
    EXPECT_EQ(t.hear({100, 2, hello_kind::alive, 4096}, 1000).what, hub_table::heard::known);
    // A new hub with the table full evicts the one heard longest ago. Hub 100 was refreshed at
    // time 1000, so hub 101, last heard at time 1, goes and is reported.
    const auto o = t.hear({9999, 1, hello_kind::arrive, 4096}, 1001);
    EXPECT_EQ(o.what, hub_table::heard::arrived);
    EXPECT_EQ(o.forgotten, 101u);
    EXPECT_EQ(t.count, hub_table::CAPACITY);
    EXPECT_EQ(t.find(101), nullptr);
    EXPECT_NE(t.find(100), nullptr);
    // Hearing our own hub id is reported as own and never stored.
    EXPECT_EQ(t.hear({1, 1, hello_kind::arrive, 4096}, 1002).what, hub_table::heard::own);
    EXPECT_EQ(t.find(1), nullptr);
}

TEST(HubTable, LeavesGoesAndLengthsThatDiffer)
{
    hub_table t;
    t.reset(1, 4096);
    // A hub whose packet length differs from ours (65536 against 4096) is flagged when it arrives.
    auto o = t.hear({2, 1, hello_kind::arrive, 65536}, 0);
    EXPECT_EQ(o.what, hub_table::heard::arrived);
    EXPECT_TRUE(o.length_differs);
    o = t.hear({2, 2, hello_kind::alive, 65536}, 5000);
    EXPECT_EQ(o.what, hub_table::heard::known);
    EXPECT_FALSE(o.length_differs) << "told once per hub";
    // A matching length is never flagged.
    EXPECT_FALSE(t.hear({3, 1, hello_kind::arrive, 4096}, 5000).length_differs);

    std::uint64_t gone[4] = {};
    // Hub 2, last heard at 5000, is still kept one millisecond before GONE_AFTER_MS has passed.
    EXPECT_EQ(t.sweep(5000 + GONE_AFTER_MS - 1, gone, 4), 0u);
    // A leave removes hub 3 at once; a second leave from a hub no longer known is ignored.
    EXPECT_EQ(t.hear({3, 2, hello_kind::leave, 4096}, 6000).what, hub_table::heard::left);
    EXPECT_EQ(t.hear({3, 3, hello_kind::leave, 4096}, 6000).what, hub_table::heard::ignored);
    // Exactly GONE_AFTER_MS after it was last heard, hub 2 is swept and its id is written to gone.
    EXPECT_EQ(t.sweep(5000 + GONE_AFTER_MS, gone, 4), 1u);
    EXPECT_EQ(gone[0], 2u);
    EXPECT_EQ(t.count, 0u);
    // Back after it was gone: an arrival, its length told again.
    o = t.hear({2, 9, hello_kind::alive, 65536}, 30000);
    EXPECT_EQ(o.what, hub_table::heard::arrived);
    EXPECT_TRUE(o.length_differs);
}

TEST(SequenceTracker, CountsGapsPerHubAndSubject)
{
    sequence_tracker s;
    const char* a = "relayhub.main.data";
    const char* b = "relayhub.main.room.f4";
    const auto an = static_cast<std::uint32_t>(std::strlen(a));
    const auto bn = static_cast<std::uint32_t>(std::strlen(b));
    using order = sequence_tracker::order;
    // Sequence numbers are kept per pair of hub and subject; the first number on a pair starts it.
    EXPECT_EQ(s.observe(7, a, an, 5).what, order::first);
    EXPECT_EQ(s.observe(7, a, an, 6).what, order::in_order);
    EXPECT_EQ(s.observe(7, b, bn, 1).what, order::first);
    EXPECT_EQ(s.observe(8, a, an, 1).what, order::first);
    // After 6, the numbers 7, 8 and 9 were skipped before 10: a gap with 3 lost.
    const auto gap = s.observe(7, a, an, 10);
    EXPECT_EQ(gap.what, order::gap);
    EXPECT_EQ(gap.lost, 3u);
    // 9 arriving after 10 is behind and does not move the tracker back, so 11 still follows in
    // order.
    EXPECT_EQ(s.observe(7, a, an, 9).what, order::behind);
    EXPECT_EQ(s.observe(7, a, an, 11).what, order::in_order);
    EXPECT_EQ(s.observe(7, b, bn, 2).what, order::in_order);
    // forget(7) drops hub 7's state, while hub 8's state on the same subject carries on at 2.
    s.forget(7);
    EXPECT_EQ(s.observe(7, a, an, 12).what, order::first);
    EXPECT_EQ(s.observe(8, a, an, 2).what, order::in_order);
}

TEST(SequenceTracker, StaysBoundedUnderManySendersAndKeepsTheBusyOnes)
{
    sequence_tracker s;
    const char* a = "relayhub.main.data";
    const auto an = static_cast<std::uint32_t>(std::strlen(a));
    std::uint64_t seq = 1;
    ASSERT_EQ(s.observe(1, a, an, seq++).what, sequence_tracker::order::first);
    // Tens of thousands of other hubs each appear once. Hub 1, sending between each of them, must
    // stay known and in order throughout.
    for (std::uint64_t hub = 2; hub < 100000; ++hub) {
        s.observe(hub, a, an, 1);
        // The busy sender stays known while forged ones come and go.
        ASSERT_EQ(s.observe(1, a, an, seq++).what, sequence_tracker::order::in_order) << hub;
    }
}

TEST(LineLimiter, HoldsBackPastItsBurstAndCountsWhatItHeld)
{
    line_limiter l;
    l.burst = 3;
    l.window_ms = 1000;
    // With a burst of 3 per 1000 ms window, the calls at 0, 10 and 20 pass, those at 30 and 999
    // are held back, and at 1000 a new window starts.
    EXPECT_TRUE(l.allow(0));
    EXPECT_TRUE(l.allow(10));
    EXPECT_TRUE(l.allow(20));
    EXPECT_FALSE(l.allow(30));
    EXPECT_FALSE(l.allow(999));
    EXPECT_TRUE(l.allow(1000));
    // take_held_back returns the 2 held back so far and resets the count, so the next call gives
    // 0.
    EXPECT_EQ(l.take_held_back(), 2u);
    EXPECT_EQ(l.take_held_back(), 0u);
}
