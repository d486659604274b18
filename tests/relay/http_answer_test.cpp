// The HTTP answers: what each request gets, byte for byte, collected from
// the answer's sink; then the answer over real loopback connections, plain
// and TLS, to a client that reads it all and to one that reads a byte now
// and then, which is cut off at the deadline however much is left.

#include "relay/http_answer.h"
#include "relay/http_request.h"
#include "relay/metrics.h"
#include "relay/web_files.h"

#include "tests/tls/tls_fixture.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Everything an answer sends, kept as it came.
struct collecting_sink final : answer_sink {
    std::string bytes;
    int sends = 0;
    bool finished = false;

    bool send(const void* data, std::uint64_t length, steady_time) override
    {
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        ++sends;
        return true;
    }

    void finish(steady_time) override { finished = true; }
};

// A request read in place, as the accept path holds it.
struct request_text {
    std::string text;
    opening_request opening;
    http_request request;

    explicit request_text(std::string t) : text(std::move(t))
    {
        opening.buffer = reinterpret_cast<std::uint8_t*>(text.data());
        opening.held = text.size();
        opening.length = complete_request_length(opening.buffer, opening.held);
        request.parse(opening);
    }
    request_text(const request_text&) = delete;
};

void write_file(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string big_content(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// The folder every answer test serves.
class HttpAnswer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testkit::temp_dir();
        const std::string www = dir_->file("www");
        write_file(www + "/index.html", "<!doctype html><p>hub</p>\n");
        write_file(www + "/style.css", "p{}");
        write_file(www + "/relayhub.pem", "-----BEGIN PRIVATE KEY-----\n");
        write_file(www + "/large.bin", big_content(100000));
        write_file(www + "/healthz", "a file named like the probe");
        ASSERT_EQ(root_.set(www.c_str()), 0);
    }

    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static testkit::temp_dir* dir_;
    static Q_WEB_ROOT root_;
    Q_METRICS metrics;
};

testkit::temp_dir* HttpAnswer::dir_ = nullptr;
Q_WEB_ROOT HttpAnswer::root_;

std::string head_of(const std::string& answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

std::string body_of(const std::string& answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string head(const char* status, const char* type, std::size_t length, const char* extra = "")
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(length) + "\r\nX-Content-Type-Options: nosniff\r\n" + extra + "Connection: close\r\n\r\n";
}

constexpr char TEXT[] = "text/plain; charset=utf-8";

} // namespace

TEST_F(HttpAnswer, EachRequestGetsItsAnswer)
{
    const std::string index = "<!doctype html><p>hub</p>\n";
    struct {
        const char* name;
        std::string request;
        bool may_read_metrics;
        std::string head;
        std::string body;  // "*" for the metrics text
    } cases[] = {
        {"the index", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false,
         head("200 OK", "text/html; charset=utf-8", index.size()), index},
        {"by name, with a query", "GET /index.html?v=1 HTTP/1.0\r\n\r\n", false,
         head("200 OK", "text/html; charset=utf-8", index.size()), index},
        {"HEAD has no body", "HEAD / HTTP/1.1\r\n\r\n", false,
         head("200 OK", "text/html; charset=utf-8", index.size()), ""},
        {"a style sheet", "GET /style.css HTTP/1.1\r\n\r\n", false, head("200 OK", "text/css; charset=utf-8", 3),
         "p{}"},
        {"health, whatever the folder holds", "GET /healthz HTTP/1.1\r\n\r\n", false, head("200 OK", TEXT, 3),
         "ok\n"},
        {"health by HEAD", "HEAD /healthz?probe=1 HTTP/1.1\r\n\r\n", false, head("200 OK", TEXT, 3), ""},
        {"metrics refused", "GET /metrics HTTP/1.1\r\n\r\n", false, head("403 Forbidden", TEXT, 14),
         "403 Forbidden\n"},
        {"metrics", "GET /metrics HTTP/1.1\r\n\r\n", true, "*", "*"},
        {"missing", "GET /missing.html HTTP/1.1\r\n\r\n", false, head("404 Not Found", TEXT, 14), "404 Not Found\n"},
        {"missing by HEAD", "HEAD /missing.html HTTP/1.1\r\n\r\n", false, head("404 Not Found", TEXT, 14), ""},
        {"the key", "GET /relayhub.pem HTTP/1.1\r\n\r\n", false, head("404 Not Found", TEXT, 14),
         "404 Not Found\n"},
        {"the key, escaped", "GET /relayhub.%70em HTTP/1.1\r\n\r\n", false, head("404 Not Found", TEXT, 14),
         "404 Not Found\n"},
        {"the parent", "GET /%2e%2e/www/index.html HTTP/1.1\r\n\r\n", false, head("400 Bad Request", TEXT, 16),
         "400 Bad Request\n"},
        {"POST", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false,
         head("405 Method Not Allowed", TEXT, 23, "Allow: GET, HEAD\r\n"), "405 Method Not Allowed\n"},
        {"DELETE of the probe", "DELETE /healthz HTTP/1.1\r\n\r\n", false,
         head("405 Method Not Allowed", TEXT, 23, "Allow: GET, HEAD\r\n"), "405 Method Not Allowed\n"},
        {"not HTTP/1.x", "GET / HTTP/2.0\r\n\r\n", false, head("400 Bad Request", TEXT, 16), "400 Bad Request\n"},
        {"absolute form", "GET http://h/ HTTP/1.1\r\n\r\n", false, head("400 Bad Request", TEXT, 16),
         "400 Bad Request\n"},
        {"a WebSocket request", "GET /" + std::string(300, 'r') + " HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false,
         head("400 Bad Request", TEXT, 16), "400 Bad Request\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_text r(c.request);
        ASSERT_NE(r.opening.length, 0u);
        collecting_sink sink;
        const answer_setup setup{root_, metrics, c.may_read_metrics, 2, 32};
        const http_answer_result result = answer_http(r.request, sink, setup, clock_type::now() + 10s);
        EXPECT_EQ(result.how, http_answer_result::outcome::complete);
        EXPECT_TRUE(sink.finished);
        EXPECT_EQ(sink.sends, 1);  // small answers leave whole, in one send
        if (c.head == "*") {
            EXPECT_EQ(result.status, 200);
            const std::string body = body_of(sink.bytes);
            EXPECT_EQ(head_of(sink.bytes), head("200 OK", METRICS_CONTENT_TYPE, body.size()));
            EXPECT_NE(body.find("relayhub_slots_in_use 2\n"), std::string::npos) << body;
            continue;
        }
        EXPECT_EQ(head_of(sink.bytes), c.head);
        EXPECT_EQ(body_of(sink.bytes), c.body);
        EXPECT_EQ(std::to_string(result.status), c.head.substr(9, 3));
    }
}

TEST_F(HttpAnswer, LargeFilesGoInChunksAndAnswersAreCounted)
{
    request_text r("GET /large.bin HTTP/1.1\r\n\r\n");
    collecting_sink sink;
    const answer_setup setup{root_, metrics, false, 1, 32};
    const http_answer_result result = answer_http(r.request, sink, setup, clock_type::now() + 10s);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(head_of(sink.bytes), head("200 OK", "application/octet-stream", 100000));
    EXPECT_TRUE(body_of(sink.bytes) == big_content(100000));
    EXPECT_GT(sink.sends, 1);

    request_text missing("GET /nothing HTTP/1.1\r\n\r\n");
    collecting_sink other;
    (void)answer_http(missing.request, other, setup, clock_type::now() + 10s);
    char text[Q_METRICS::TEXT_SIZE];
    const std::string rendered(text, metrics.render(text, sizeof(text), 0, 32));
    EXPECT_NE(rendered.find("relayhub_http_responses_total{code=\"200\"} 1\n"), std::string::npos);
    EXPECT_NE(rendered.find("relayhub_http_responses_total{code=\"404\"} 1\n"), std::string::npos);
}

TEST_F(HttpAnswer, AnAnswerPastItsDeadlineIsCutOff)
{
    request_text r("GET /large.bin HTTP/1.1\r\n\r\n");
    collecting_sink sink;
    const answer_setup setup{root_, metrics, false, 1, 32};
    const http_answer_result result = answer_http(r.request, sink, setup, clock_type::now() - 1ms);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.how, http_answer_result::outcome::cut_off);
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_FALSE(sink.finished);
}

TEST(HttpAnswerLine, OneLinePerAnswer)
{
    using outcome = http_answer_result::outcome;
    struct {
        std::string request;
        std::uint16_t status;
        outcome how;
        std::string line;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\n\r\n", 200, outcome::complete, "\n\tHTTP GET /index.html: answered 200\n"},
        {"HEAD /?token=secret HTTP/1.1\r\n\r\n", 200, outcome::complete, "\n\tHTTP HEAD /: answered 200\n"},
        {"GET /big HTTP/1.1\r\n\r\n", 200, outcome::cut_off, "\n\tHTTP GET /big: answered 200, cut off at its deadline\n"},
        {"GET /big HTTP/1.1\r\n\r\n", 200, outcome::failed, "\n\tHTTP GET /big: answered 200, not sent whole\n"},
        {"POST /x HTTP/1.1\r\n\r\n", 405, outcome::complete, "\n\tHTTP POST /x: answered 405\n"},
        {"GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n", 404, outcome::complete,
         "\n\tHTTP GET /" + std::string(199, 'p') + "...: answered 404\n"},
        {"GET /\x1b[2J HTTP/1.1\r\n\r\n", 400, outcome::complete, "\n\tHTTP request not understood: answered 400\n"},
        {"\x01\x02 / HTTP/1.1\r\n\r\n", 400, outcome::complete, "\n\tHTTP request not understood: answered 400\n"},
        {"GET /\x80 HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 400, outcome::complete,
         "\n\tWebSocket request for a room path not allowed: answered 400\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        request_text r(c.request);
        http_answer_result result;
        result.status = c.status;
        result.how = c.how;
        char line[512];
        const std::uint64_t n = format_answer_line(line, sizeof(line), r.request, result);
        EXPECT_EQ(std::string(line, n), c.line);
        EXPECT_EQ(line[n], 0);
        char small[12];
        EXPECT_EQ(format_answer_line(small, sizeof(small), r.request, result), sizeof(small) - 1);
        EXPECT_EQ(std::string(small), c.line.substr(0, sizeof(small) - 1));
    }
}

namespace {

using namespace tls_test;

// A client on 127.0.0.1 with a small receive buffer, so a large answer fills
// the way to it at once; plain or TLS.
struct slow_client {
    SOCKET so = INVALID_SOCKET;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    bool connect(std::uint16_t port)
    {
        so = ws2::socket(ws2::af_inet, ws2::sock_stream, ws2::ipproto_tcp);
        if (so == INVALID_SOCKET)
            return false;
        ws2::set_option(so, ws2::option::recv_buffer, 4096);
        ws2::set_recv_timeout(so, DATA_TIMEOUT_MS);
        const ws2::address addr = ws2::address::from_ipv4(ws2::inet_addr("127.0.0.1"), ws2::host_to_net16(port));
        return ws2::connect(so, addr) == 0;
    }

    bool start_tls()
    {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = ctx ? SSL_new(ctx) : nullptr;
        if (!ssl || SSL_set_fd(ssl, static_cast<int>(so)) != 1)
            return false;
        return SSL_connect(ssl) == 1;
    }

    // One read of at most `n` bytes: the count, 0 at the end, -1 on failure.
    int read(char* buffer, int n)
    {
        if (ssl) {
            const int r = SSL_read(ssl, buffer, n);
            return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ws2::recv(so, buffer, n, 0);
    }

    ~slow_client()
    {
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
        ERR_clear_error();
        if (so != INVALID_SOCKET)
            closesocket(so);
    }
};

// The answer to one request over a real connection, and what the client read.
struct exchange {
    http_answer_result result;
    std::chrono::milliseconds took{0};
    std::string received;
    bool client_saw_end = false;
};

// Serves `request_line` to a client that reads `per_read` bytes each
// `pause` (all of it at once when 0).
exchange run_exchange(const Q_WEB_ROOT& root, bool tls, const std::string& request_line, int per_read,
                      std::chrono::milliseconds pause, std::chrono::milliseconds deadline)
{
    exchange x;
    listener server;
    if (!server.open()) {
        ADD_FAILURE() << "no listener";
        return x;
    }
    // The hub's listening socket has buffers of 2 L; these are smaller still.
    ws2::set_option(server.so, ws2::option::send_buffer, 4096);
    slow_client client;
    // A slow reader stops once the answer is over: what is on its way to it
    // would take it ages to read.
    std::atomic<int> answered{0};
    bounded_thread reader([&] {
        if (!client.connect(server.port) || (tls && !client.start_tls()))
            return;
        char buffer[65536];
        while (pause.count() == 0 || answered.load() == 0) {
            const int n = client.read(buffer, per_read > 0 ? per_read : static_cast<int>(sizeof(buffer)));
            if (n <= 0) {
                x.client_saw_end = n == 0;
                return;
            }
            x.received.append(buffer, static_cast<std::size_t>(n));
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
    });
    server_conn sc;
    const bool accepted = tls ? sc.accept_tls(server) == 0 : sc.accept_plain(server);
    EXPECT_TRUE(accepted);
    if (accepted) {
        request_text r(request_line);
        Q_METRICS metrics;
        transport_sink sink(sc.rec);
        const auto start = clock_type::now();
        x.result = answer_http(r.request, sink, {root, metrics, false, 1, 32}, start + deadline);
        x.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    }
    answered.store(1);
    EXPECT_EQ(sc.rec.send_deadline_ms.load(), 0) << "the sink left its deadline behind";
    sc.rec.drop_connection();
    EXPECT_TRUE(reader.join_within(20s, [&] { ws2::shutdown(client.so, SD_BOTH); }));
    return x;
}

class HttpAnswerOverTheNetwork : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testkit::temp_dir();
        write_file(dir_->file("www/big.bin"), big_content(8 << 20));
        write_file(dir_->file("www/page.html"), big_content(300000));
        ASSERT_EQ(root_.set(dir_->file("www").c_str()), 0);
        ASSERT_TRUE(testkit::make_pem(dir_->file("server.pem")));
    }

    static void TearDownTestSuite()
    {
        g_tls.teardown();
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        if (GetParam()) {
            ASSERT_TRUE(load_server_pem(dir_->file("server.pem")));
        }
    }

    static testkit::temp_dir* dir_;
    static Q_WEB_ROOT root_;
};

testkit::temp_dir* HttpAnswerOverTheNetwork::dir_ = nullptr;
Q_WEB_ROOT HttpAnswerOverTheNetwork::root_;

} // namespace

TEST_P(HttpAnswerOverTheNetwork, AReaderGetsTheWholeAnswerAndTheEndOfTheStream)
{
    const exchange x = run_exchange(root_, GetParam(), "GET /page.html HTTP/1.1\r\n\r\n", 0, 0ms, 10s);
    EXPECT_EQ(x.result.status, 200);
    EXPECT_EQ(x.result.how, http_answer_result::outcome::complete);
    EXPECT_EQ(head_of(x.received), head("200 OK", "text/html; charset=utf-8", 300000));
    EXPECT_TRUE(body_of(x.received) == big_content(300000));
    EXPECT_TRUE(x.client_saw_end);
}

TEST_P(HttpAnswerOverTheNetwork, ASlowReaderIsCutOffAtTheDeadline)
{
    // A byte every 100 ms would take days for 8 MiB; the answer holds its
    // slot no longer than its deadline, with a little for the last send's
    // time-out to fire.
    constexpr auto DEADLINE = 1500ms;
    const exchange x = run_exchange(root_, GetParam(), "GET /big.bin HTTP/1.1\r\n\r\n", 1, 100ms, DEADLINE);
    EXPECT_EQ(x.result.status, 200);
    EXPECT_EQ(x.result.how, http_answer_result::outcome::cut_off);
    EXPECT_GE(x.took, DEADLINE - 60ms);
    EXPECT_LT(x.took, DEADLINE + 1000ms);
    EXPECT_LT(x.received.size(), std::size_t{8 << 20});
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpAnswerOverTheNetwork, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "tls" : "plain"; });
