// HTTP/1.x requests as the accept path reads them: a request line told
// apart from raw data in the first bytes, a complete request's method,
// target, version and kind, the room path of a WebSocket request, and the
// hub's own Origin.

#include "relay/http_request.h"
#include "relay/opening.h"

#include <gtest/gtest.h>
#include <string>

namespace {

request_start start_of(const std::string& bytes, bool any_method)
{
    return classify_request_start(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), any_method);
}

// A complete request read in place, as the accept path holds it.
struct held_request {
    std::string text;
    opening_request request;

    held_request(const held_request&) = delete;
    explicit held_request(std::string t) : text(std::move(t))
    {
        request.buffer = reinterpret_cast<std::uint8_t*>(text.data());
        request.held = text.size();
        request.length = complete_request_length(request.buffer, request.held);
    }
};

// The parsed request points into the held one, which lives beside it.
struct parsed : held_request {
    http_request r;

    explicit parsed(std::string t) : held_request(std::move(t))
    {
        EXPECT_NE(request.length, 0u) << "incomplete: " << text;
        r.parse(request);
    }
};

constexpr auto RAW = request_start::raw;
constexpr auto MORE = request_start::need_more;
constexpr auto REQUEST = request_start::request;

} // namespace

TEST(HttpRequest, FirstBytesTellARequestLineFromRawData)
{
    struct {
        std::string bytes;
        request_start any_method;  // with plain HTTP answered
        request_start get_only;    // without: "GET " alone, as the hub always had it
    } cases[] = {
        {"", MORE, MORE},
        {"G", MORE, MORE},
        {"GE", MORE, MORE},
        {"GET", MORE, MORE},
        {"GET ", REQUEST, REQUEST},
        {"GET /chat HTTP/1.1\r\n", REQUEST, REQUEST},
        {"GET x", REQUEST, REQUEST},  // any GET opening is read, as before
        {"HEAD", MORE, RAW},
        {"HEAD ", MORE, RAW},
        {"HEAD / HTTP/1.1\r\n", REQUEST, RAW},
        {"POST /form", REQUEST, RAW},
        {"OPTIONS * HTTP/1.1", REQUEST, RAW},
        {"M-SEARCH * HTTP/1.1", REQUEST, RAW},
        {"GETS /", REQUEST, RAW},
        {"HELLO world\n", RAW, RAW},  // an upper-case word and a space, then no target
        {"PING 1\r\n", RAW, RAW},
        {"get / HTTP/1.1", RAW, RAW},  // methods are case-sensitive
        {"hello\n", RAW, RAW},
        {"GET\r\n", RAW, RAW},
        {" GET /", RAW, RAW},
        {"A /", REQUEST, RAW},
        {std::string(20, 'A'), MORE, RAW},  // the longest method, its space still to come
        {std::string(21, 'A'), RAW, RAW},   // longer than any method
        {std::string(20, 'A') + " /", REQUEST, RAW},
        {std::string(21, 'A') + " /", RAW, RAW},
        {std::string("\x16\x03\x01\x02\x00\x01", 6), RAW, RAW},  // a ClientHello's record header
        {std::string("\0GET /", 6), RAW, RAW},
        {"ABC\x80", RAW, RAW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(start_of(c.bytes, true), c.any_method);
        EXPECT_EQ(start_of(c.bytes, false), c.get_only);
    }
}

TEST(HttpRequest, RequestLineAndKind)
{
    using kind = http_request::kind;
    struct {
        const char* name;
        std::string text;
        kind what;
        const char* method;
        const char* target;
    } cases[] = {
        {"WebSocket", "GET /chat?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         kind::websocket, "GET", "/chat?x=1"},
        {"hixie-76 spelling", "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\n\r\n", kind::websocket, "GET", "/"},
        {"a token list", "GET / HTTP/1.1\r\nUpgrade: h2c, WEBSOCKET\r\n\r\n", kind::websocket, "GET", "/"},
        {"a versioned token", "GET / HTTP/1.1\r\nUpgrade: websocket/13\r\n\r\n", kind::websocket, "GET", "/"},
        {"the second Upgrade line", "GET / HTTP/1.1\r\nupgrade: h2c\r\nUPGRADE:\twebsocket \r\n\r\n",
         kind::websocket, "GET", "/"},
        {"bare line feeds", "GET /a HTTP/1.1\nUpgrade: websocket\n\n", kind::websocket, "GET", "/a"},
        {"upgrade with an odd request line", "GET /x y\r\nUpgrade: websocket\r\n\r\n", kind::websocket, "GET", "/x"},
        {"no Upgrade", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kind::plain, "GET", "/"},
        {"another protocol", "GET / HTTP/1.1\r\nUpgrade: websockets\r\n\r\n", kind::plain, "GET", "/"},
        {"a word inside a token", "GET / HTTP/1.1\r\nUpgrade: my-websocket\r\n\r\n", kind::plain, "GET", "/"},
        {"Upgrade as a value", "GET / HTTP/1.1\r\nX-Upgrade: websocket\r\nX: Upgrade: websocket\r\n\r\n",
         kind::plain, "GET", "/"},
        {"Upgrade after the request", "GET / HTTP/1.1\r\n\r\nUpgrade: websocket\r\n\r\n", kind::plain, "GET", "/"},
        {"HEAD", "HEAD /index.html HTTP/1.0\r\n\r\n", kind::plain, "HEAD", "/index.html"},
        {"POST upgrading", "POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", kind::plain, "POST", "/"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n\r\n", kind::plain, "OPTIONS", "*"},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", kind::malformed, "GET", "/"},
        {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", kind::malformed, "GET", "/"},
        {"no version", "GET /\r\n\r\n", kind::malformed, "GET", "/"},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", kind::malformed, "GET", ""},
        {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n", kind::malformed, "GET", "/a"},
        {"a trailing blank", "GET / HTTP/1.1 \r\n\r\n", kind::malformed, "GET", "/"},
        {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", kind::malformed, "GET", "/a\x01"},
        {"a non-ASCII target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", kind::malformed, "GET", "/\xc3\xa9"},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", kind::malformed, "get", "/"},
        {"empty request line", "\r\n\r\n", kind::malformed, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const parsed p(c.text);
        const http_request& r = p.r;
        EXPECT_EQ(r.what, c.what);
        EXPECT_EQ(std::string(r.method, r.method_length), c.method);
        EXPECT_EQ(std::string(r.target ? r.target : "", r.target_length), c.target);
    }
    EXPECT_EQ(parsed("GET / HTTP/1.0\r\n\r\n").r.version_minor, 0);
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\n\r\n").r.version_minor, 1);
}

TEST(HttpRequest, RoomPathIsTheTargetWithoutItsQueryByteForByte)
{
    struct {
        std::string target;
        bool ok;
        std::string room;
    } cases[] = {
        {"/", true, "/"},
        {"/lobby", true, "/lobby"},
        {"/a/", true, "/a/"},
        {"/a?x=1", true, "/a"},
        {"/a?", true, "/a"},
        {"/a?b?c", true, "/a"},
        {"/%41", true, "/%41"},  // not decoded
        {"/a/../b", true, "/a/../b"},  // not normalised
        {"/A", true, "/A"},
        {"/a#f", true, "/a#f"},
        {"?x", false, ""},
        {"/" + std::string(254, 'r'), true, "/" + std::string(254, 'r')},
        {"/" + std::string(255, 'r'), false, ""},
        {"/" + std::string(254, 'r') + "?" + std::string(300, 'q'), true, "/" + std::string(254, 'r')},
        {"/\xc3\xa9", false, ""},
        {"/a\x7f", false, ""},
        {"/a\tb", false, ""},
        {"/ok?\xff", true, "/ok"},  // the query is no part of the room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const parsed p("GET " + c.target + " HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
        const http_request& r = p.r;
        ASSERT_EQ(r.what, http_request::kind::websocket);
        const char* path = nullptr;
        std::uint64_t length = 0;
        ASSERT_EQ(room_path(r, path, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(path, length), c.room);
        }
    }
    // A request line without a target names no room.
    const parsed none("GET\r\nUpgrade: websocket\r\n\r\n");
    const char* path = nullptr;
    std::uint64_t length = 0;
    EXPECT_FALSE(room_path(none.r, path, length));
}

TEST(HttpRequest, OwnOriginIsTheSchemeAndHostTheClientReached)
{
    struct {
        std::string headers;
        bool over_tls;
        bool own;
    } cases[] = {
        {"Host: 127.0.0.1:8081\r\nOrigin: http://127.0.0.1:8081\r\n", false, true},
        {"Host: Hub.Example\r\nOrigin: HTTP://hub.example\r\n", false, true},
        {"Host: hub.example:8443\r\nOrigin: https://hub.example:8443\r\n", true, true},
        {"Host: hub.example:8443\r\nOrigin: http://hub.example:8443\r\n", true, false},
        {"Host: hub.example:8443\r\nOrigin: https://hub.example:8443\r\n", false, false},
        {"Host: hub.example\r\nOrigin: http://hub.example:80\r\n", false, false},
        {"Host: hub.example\r\nOrigin: http://hub.example.evil\r\n", false, false},
        {"Host: hub.example\r\nOrigin: http://hub.exampl\r\n", false, false},
        {"Host: hub.example\r\n", false, false},
        {"Origin: http://\r\n", false, false},
        {"Host:\r\nOrigin: http://\r\n", false, false},
        {"Origin: null\r\nHost: null\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        held_request h("GET / HTTP/1.1\r\n" + c.headers + "\r\n");
        ASSERT_NE(h.request.length, 0u);
        EXPECT_EQ(origin_is_own(h.request, c.over_tls), c.own);
    }
}
