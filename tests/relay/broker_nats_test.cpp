// The broker record against a real nats-server on a free loopback port:
// headers cross, nothing comes back to its publisher, the connection
// follows the server through a kill and a restart and reaches one that
// starts after it, TLS checks the server's certificate and name, the files
// in the folder carry the credentials, a full pending queue drops and
// counts, and a server that takes nothing fails publishing within the write
// deadline. Every wait waits for its event, with a time-out.
#include "relay/broker.h"
#include "tests/common/testkit.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Debian installs it in /usr/sbin.
std::string nats_server()
{
    const char* env = std::getenv("RELAYHUB_NATS_SERVER");
    if (env && env[0])
        return env;
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
        if (std::ifstream(path).good())
            return path;
    return "/usr/sbin/nats-server";
}

// One nats-server; a missing program fails the test that needs it.
struct server {
    testkit::temp_dir dir;
    std::uint16_t port = testkit::free_port();
    std::vector<std::string> extra;
    testkit::child proc;
    int starts = 0;

    bool start()
    {
        std::vector<std::string> argv{nats_server(), "-a", "127.0.0.1", "-p", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ++starts;
        if (!proc.spawn(argv, dir.path, dir.file("nats" + std::to_string(starts) + ".log")))
            return false;
        return proc.wait_for_output("Server is ready", 10s);
    }
    std::string log() const { return proc.output(); }
    std::string url(const char* scheme = "nats") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
};

// What the callbacks saw, counted per status.
struct seen {
    std::atomic<int> status[5] = {};
    std::atomic<int> overflows{0};
    std::atomic<std::uint64_t> max_payload{0};

    static void on_status(void* self, broker_status s, std::uint64_t max)
    {
        auto* x = static_cast<seen*>(self);
        if (max)
            x->max_payload = max;
        ++x->status[static_cast<int>(s)];
    }
    static void on_overflow(void* self) { ++static_cast<seen*>(self)->overflows; }
    int count(broker_status s) const { return status[static_cast<int>(s)].load(); }
};

struct hub_side {
    broker_servers servers;
    broker_config cfg;
    seen events;
    Q_BROKER broker;
    std::string folder;

    hub_side(const std::string& urls, const std::string& in_folder = "")
        : folder(in_folder)
    {
        EXPECT_EQ(parse_broker_servers(urls.c_str(), servers), servers_result::ok);
        cfg.servers = &servers;
        cfg.folder = folder.c_str();
        cfg.client_name = "relayhub test";
        cfg.subject = "relayhub.t.>";
        cfg.callbacks = {seen::on_status, seen::on_overflow, &events};
    }
    connect_result connect() { return broker.connect(cfg); }
};

// The next message within the limit, as text with its headers.
struct received {
    bool got = false;
    std::string subject;
    std::string payload;
    std::string hub;
    std::uint32_t seq_count = 0;
};

received next(Q_BROKER& b, std::uint32_t timeout_ms = 5000)
{
    received r;
    broker_message m;
    if (b.next_message(m, timeout_ms) != next_result::message)
        return r;
    r.got = true;
    r.subject.assign(m.subject, m.subject_length);
    r.payload.assign(reinterpret_cast<const char*>(m.data), m.length);
    const broker_header_value hub = b.header(m, "Relayhub-Hub");
    if (hub.text)
        r.hub.assign(hub.text, hub.length);
    r.seq_count = b.header(m, "Relayhub-Seq").count;
    b.release(m);
    return r;
}

publish_result publish(Q_BROKER& b, const std::string& payload, const char* hub = "0123456789abcdef")
{
    const broker_header h[] = {{"Relayhub-Hub", hub}, {"Relayhub-Seq", "1"}};
    return b.publish("relayhub.t.data", h, 2, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Publishes probes from `from` until one reaches `to`: the subscription of
// `to` is then known to the server.
bool probe(Q_BROKER& from, Q_BROKER& to)
{
    return testkit::eventually(
        [&] {
            publish(from, "probe");
            return next(to, 100).got;
        },
        10s);
}

} // namespace

TEST(BrokerNats, PublishesWithHeadersAndGetsNoneOfItsOwnBack)
{
    server s;
    ASSERT_TRUE(s.start()) << "nats-server must be installed (" << nats_server() << ")\n" << s.log();
    hub_side a(s.url()), b(s.url());
    ASSERT_EQ(a.connect(), connect_result::connected) << a.broker.last_error;
    ASSERT_EQ(b.connect(), connect_result::connected) << b.broker.last_error;
    EXPECT_EQ(a.broker.max_payload(), 1048576u) << "the server's default";
    ASSERT_TRUE(probe(a.broker, b.broker));
    while (next(b.broker, 50).got) {
    }

    const std::string bytes("binary\0\r\nMSG x\r\n\xff", 17);
    ASSERT_EQ(publish(a.broker, bytes), publish_result::sent);
    const received r = next(b.broker);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.subject, "relayhub.t.data");
    EXPECT_EQ(r.payload, bytes);
    EXPECT_EQ(r.hub, "0123456789abcdef");
    EXPECT_EQ(r.seq_count, 1u);

    // b answers only after it has a's message: had the server echoed that
    // message to a, it would stand before the answer in a's queue.
    ASSERT_EQ(publish(b.broker, "answer"), publish_result::sent);
    while (true) {
        const received x = next(a.broker);
        ASSERT_TRUE(x.got);
        ASSERT_NE(x.payload, bytes) << "a got its own message back";
        if (x.payload == "answer")
            break;
    }
    EXPECT_EQ(a.broker.dropped(), 0u);
    a.broker.close(1000);
    EXPECT_EQ(a.broker.state(), broker_status::closed);
    EXPECT_EQ(publish(a.broker, "late"), publish_result::closed);
}

TEST(BrokerNats, CloseWakesAReaderWaitingForTheNextMessage)
{
    server s;
    ASSERT_TRUE(s.start()) << s.log();
    hub_side a(s.url());
    ASSERT_EQ(a.connect(), connect_result::connected);
    std::atomic<int> outcome{-1};
    std::thread reader([&] {
        broker_message m;
        outcome = static_cast<int>(a.broker.next_message(m, 60000));
    });
    // Waiting already or about to: either way the reader returns closed.
    a.broker.close(1000);
    ASSERT_TRUE(testkit::eventually([&] { return outcome.load() >= 0; }, 10s));
    reader.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(next_result::closed));
    broker_message m;
    EXPECT_EQ(a.broker.next_message(m, 10), next_result::closed);
}

TEST(BrokerNats, FollowsTheServerThroughAKillAndARestartOnTheSamePort)
{
    server s;
    ASSERT_TRUE(s.start()) << s.log();
    hub_side a(s.url()), b(s.url());
    ASSERT_EQ(a.connect(), connect_result::connected) << a.broker.last_error;
    ASSERT_EQ(b.connect(), connect_result::connected) << b.broker.last_error;
    ASSERT_TRUE(probe(a.broker, b.broker));

    s.proc.kill_now();
    ASSERT_TRUE(testkit::eventually([&] { return a.events.count(broker_status::disconnected) == 1; }, 10s));
    ASSERT_TRUE(testkit::eventually([&] { return b.events.count(broker_status::disconnected) == 1; }, 10s));
    EXPECT_EQ(a.broker.state(), broker_status::disconnected);
    // Publications while the server is away wait in the reconnect buffer.
    EXPECT_EQ(publish(a.broker, "while away"), publish_result::sent);

    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(testkit::eventually([&] { return a.events.count(broker_status::reconnected) == 1; }, 20s));
    ASSERT_TRUE(testkit::eventually([&] { return b.events.count(broker_status::reconnected) == 1; }, 20s));
    EXPECT_EQ(a.events.max_payload.load(), 1048576u);
    ASSERT_TRUE(probe(a.broker, b.broker)) << "the subscription is renewed on the new server";
    EXPECT_EQ(a.events.count(broker_status::closed), 0);
}

TEST(BrokerNats, AHubStartedBeforeItsBrokerJoinsWhenItAppears)
{
    server s;
    hub_side a(s.url()), b(s.url());
    ASSERT_EQ(a.connect(), connect_result::connecting) << a.broker.last_error;
    EXPECT_EQ(a.broker.state(), broker_status::connecting);
    EXPECT_EQ(publish(a.broker, "early"), publish_result::not_sent) << "nothing is kept before a first connect";
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(testkit::eventually([&] { return a.events.count(broker_status::connected) == 1; }, 20s));
    EXPECT_EQ(a.broker.state(), broker_status::connected);
    EXPECT_EQ(a.events.max_payload.load(), 1048576u);
    ASSERT_EQ(b.connect(), connect_result::connected);
    ASSERT_TRUE(probe(b.broker, a.broker)) << "a subscribed before any server answered";
}

TEST(BrokerNats, CredentialsComeFromTheFolderAndAWrongOneNeverConnects)
{
    const char* violation = "Authorization Violation";
    struct {
        std::vector<std::string> server_args;
        const char* file;
        const char* text;
        connect_result result;
        const char* reason;  // in last_error; the server's refusal when it is the violation
    } cases[] = {
        {{"--user", "hub", "--pass", "s3cret"}, BROKER_SECRET_FILE, "hub:s3cret\n", connect_result::connected, ""},
        {{"--auth", "t0ken"}, BROKER_SECRET_FILE, "t0ken\n", connect_result::connected, ""},
        {{"--user", "hub", "--pass", "s3cret"}, BROKER_SECRET_FILE, "hub:wrong\n", connect_result::refused, violation},
        {{"--user", "hub", "--pass", "s3cret"}, nullptr, nullptr, connect_result::refused, violation},
        {{"--user", "hub", "--pass", "s3cret"}, BROKER_SECRET_FILE, "s3cret\n", connect_result::refused, violation},
        {{}, BROKER_SECRET_FILE, "a:b\nc:d\n", connect_result::bad_secret, BROKER_SECRET_FILE},
        {{}, BROKER_CREDS_FILE, "not a credentials file\n", connect_result::refused, "no nkey user seed found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        server s;
        s.extra = c.server_args;
        ASSERT_TRUE(s.start()) << s.log();
        testkit::temp_dir folder;
        if (c.file)
            write_file(folder.file(c.file), c.text);
        hub_side a(s.url(), folder.path);
        EXPECT_EQ(a.connect(), c.result) << a.broker.last_error;
        const std::string error = a.broker.last_error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (c.result == connect_result::connected)
            continue;
        EXPECT_EQ(a.events.count(broker_status::connected), 0);
        EXPECT_EQ(a.broker.state(), broker_status::closed);
        if (c.reason == violation) {
            EXPECT_TRUE(s.proc.wait_for_output("authentication error", 10s)) << s.log();
        }
        if (c.text) {
            // Neither the secret nor anything else of the file is told.
            const std::string line(c.text, std::strcspn(c.text, "\n"));
            EXPECT_EQ(error.find(line), std::string::npos) << error;
        }
    }
}

TEST(BrokerNats, TlsChecksTheServersCertificateAndName)
{
#if defined(__SANITIZE_THREAD__)
    // The NATS C client reads a TLS connection on its reader thread while
    // another of its threads writes it (under the connection's lock, which
    // the reader does not take): one OpenSSL session used by two threads at
    // once, which ThreadSanitizer reports inside OpenSSL in most runs. Not
    // this code's race; the plain and AddressSanitizer builds run the test.
    GTEST_SKIP() << "the NATS C client uses one TLS session from two threads at once";
#endif
    testkit::temp_dir certs;
    // A CA, and two server certificates it signs: one for 127.0.0.1, one
    // for another name only.
    const std::string make =
        "cd '" + certs.path + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=relayhub-test-ca && "
        "for name in right:IP:127.0.0.1 wrong:DNS:elsewhere.example; do n=${name%%:*}; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr "
        "-subj /CN=server && printf 'subjectAltName=%s\\n' ${name#*:} > $n.ext && "
        "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext "
        "-out $n.pem || exit 1; done";
    std::string output;
    ASSERT_EQ(testkit::run(make, &output), 0) << output;

    struct {
        const char* cert;
        bool ca_in_folder;
        bool connects;
        const char* reason;
    } cases[] = {
        {"right", true, true, ""},
        {"wrong", true, false, "SSL handshake error: 64:IP address mismatch"},
        {"right", false, false, "SSL handshake error: 20:unable to get local issuer certificate"},  // not in the system's store
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.ca_in_folder ? " with the CA" : " without the CA"));
        server s;
        s.extra = {"--tls", "--tlscert", certs.file(std::string(c.cert) + ".pem"), "--tlskey",
                   certs.file(std::string(c.cert) + ".key")};
        ASSERT_TRUE(s.start()) << s.log();
        testkit::temp_dir folder;
        if (c.ca_in_folder) {
            ASSERT_EQ(testkit::run("cp '" + certs.file("ca.pem") + "' '" + folder.file(BROKER_CA_FILE) + "'"), 0);
        }
        hub_side a(s.url("tls"), folder.path);
        const connect_result r = a.connect();
        if (c.connects) {
            ASSERT_EQ(r, connect_result::connected) << a.broker.last_error;
            hub_side b(s.url("tls"), folder.path);
            ASSERT_EQ(b.connect(), connect_result::connected) << b.broker.last_error;
            EXPECT_TRUE(probe(a.broker, b.broker));
        } else {
            // The client ends the handshake and says why.
            EXPECT_EQ(r, connect_result::refused) << a.broker.last_error;
            EXPECT_TRUE(s.proc.wait_for_output("TLS handshake error", 10s)) << s.log();
            EXPECT_EQ(a.broker.state(), broker_status::closed);
            EXPECT_NE(std::string(a.broker.last_error).find(c.reason), std::string::npos) << a.broker.last_error;
            EXPECT_EQ(std::string(a.broker.last_error).find("conn.c"), std::string::npos) << "no source place";
            EXPECT_EQ(a.events.count(broker_status::connected), 0);
        }
    }
}

TEST(BrokerNats, AFullPendingQueueDropsAndCountsWhileTheConnectionStays)
{
    server s;
    ASSERT_TRUE(s.start()) << s.log();
    hub_side a(s.url()), b(s.url());
    b.cfg.pending_messages = 100;
    ASSERT_EQ(a.connect(), connect_result::connected);
    ASSERT_EQ(b.connect(), connect_result::connected);
    ASSERT_TRUE(probe(a.broker, b.broker));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(publish(a.broker, "m" + std::to_string(i)), publish_result::sent);
    ASSERT_TRUE(a.broker.flush(5000));
    ASSERT_TRUE(testkit::eventually([&] { return b.broker.dropped() >= 900 - 1; }, 10s)) << b.broker.dropped();
    EXPECT_TRUE(testkit::eventually([&] { return b.events.overflows.load() > 0; }, 10s));
    // What the queue held is still there, the first ones in order.
    received r = next(b.broker);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.payload.substr(0, 1), "m");
    EXPECT_EQ(b.broker.state(), broker_status::connected);
    EXPECT_EQ(b.events.count(broker_status::disconnected), 0);
}

// SIGSTOP of the server's Linux process: from the Linux build only.
#if !defined(_WIN32)
TEST(BrokerNats, AServerThatTakesNothingFailsPublishingWithinTheWriteDeadline)
{
    server s;
    ASSERT_TRUE(s.start()) << s.log();
    hub_side a(s.url());
    a.cfg.write_deadline_ms = 1000;
    a.cfg.reconnect_buffer_bytes = 1 << 20;
    ASSERT_EQ(a.connect(), connect_result::connected);
    // Stopped, the server keeps its port and its connections, and reads
    // nothing: the socket's buffers fill and the next write waits.
    ASSERT_EQ(::kill(s.proc.pid, SIGSTOP), 0);
    const std::string payload(4096, 'x');
    auto longest = std::chrono::steady_clock::duration::zero();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (a.events.count(broker_status::disconnected) == 0 && std::chrono::steady_clock::now() < until) {
        const auto before = std::chrono::steady_clock::now();
        publish(a.broker, payload);
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
    }
    ::kill(s.proc.pid, SIGCONT);
    EXPECT_GE(a.events.count(broker_status::disconnected), 1) << "the backplane counts as down";
    EXPECT_LT(longest, 3s) << "no publish waits much past the deadline";
}
#endif
