// Q_BROKER: the publish/subscribe connection that joins the hubs of one
// relay, behind a record that carries none of the engine library's types.
// One source file implements it per engine (broker_nats.cpp over the NATS
// C client; broker_none.cpp where the build has no engine), so another engine
// can be added beside them without touching its callers.
//
// What the connection needs besides the servers comes from files in the
// working folder, never from the command line, and none of it reaches a log
// line (broker_files below). The connection reconnects for ever with a
// growing wait between rounds, retries a first connect that fails (a hub may
// start before its broker), gets none of its own publications back (no
// echo), and follows only the servers it was given: servers a cluster
// announces are ignored, so every server it can ever use is one the start-up
// checked (broker_servers_check).
//
// Threads: connect, close and the destructor on one thread; publish from one
// thread at a time (the backplane's writer); next_message from one other
// thread (its reader), which close() wakes. The engine's objects live until
// the next connect() or the destructor, so a reader still inside
// next_message when close() runs returns `closed` and touches nothing freed.
// The callbacks run on the library's own threads.
#pragma once

#include "support/q_event.h"

#include <atomic>
#include <cstdint>

// ---- The servers: the -x value -------------------------------------------

enum class broker_scheme : std::uint8_t { plain, tls };

struct broker_server {
    static constexpr std::uint32_t HOST_MAX = 255;  // brackets of an IPv6 address included
    broker_scheme scheme = broker_scheme::plain;
    char host[HOST_MAX + 1] = {};
    std::uint16_t port = 0;
};

struct broker_servers {
    static constexpr std::uint32_t MAX = 16;
    static constexpr std::uint16_t DEFAULT_PORT = 4222;
    static constexpr std::uint32_t TEXT_MAX = 2048;
    broker_server list[MAX];
    std::uint32_t count = 0;
};

enum class servers_result : std::uint8_t {
    ok,
    empty,        // no value, or an empty server between commas
    credentials,  // an '@': a URL never carries a name, password or token
    scheme,       // neither nats:// nor tls://
    mixed,        // nats:// and tls:// in one list: one cluster, one transport
    host,         // no host, or one that is neither a name, an IPv4 nor a bracketed IPv6 address
    port,         // not a number from 1 to 65535
    path,         // anything after host[:port]
    too_many,     // more than broker_servers::MAX servers
    too_long,     // longer than broker_servers::TEXT_MAX
};

// nats://host[:port] or tls://host[:port], several separated by commas, the
// scheme in any letter case. `out` is filled only when the result is ok.
servers_result parse_broker_servers(const char* text, broker_servers& out);
// A few words on why a value was refused, for the line that says so.
const char* servers_result_text(servers_result r);

// localhost, 127.0.0.0/8 and [::1]: the addresses whose traffic never leaves
// the machine.
bool is_loopback_host(const char* host);
// True for a plain nats:// server that is not a loopback address: its
// traffic, packets and credentials crosses the network unencrypted, and the
// start-up warns for it.
bool needs_plaintext_warning(const broker_server& s);

// -g: 1 to 64 letters, digits, '-' and '_'.
inline constexpr std::uint32_t RELAY_NAME_MAX = 64;
inline constexpr const char* RELAY_NAME_DEFAULT = "main";
bool valid_relay_name(const char* name);

// ---- The files in the working folder --------------------------------------

inline constexpr const char* BROKER_CREDS_FILE = "relayhub-broker.creds";    // a credentials file (JWT and seed)
inline constexpr const char* BROKER_SECRET_FILE = "relayhub-broker.secret";  // user:password, or a token
inline constexpr const char* BROKER_CA_FILE = "relayhub-broker-ca.pem";      // the CA of the broker's certificate
inline constexpr const char* BROKER_CERT_FILE = "relayhub-broker.pem";       // client chain and key (mutual TLS)

// The one line of relayhub-broker.secret: "user:password" (split at the first
// ':') or a token. A line end (LF or CRLF) may follow it; nothing else may.
struct broker_secret {
    static constexpr std::uint32_t MAX = 1024;
    enum class kind : std::uint8_t { none, user_password, token };
    kind type = kind::none;
    char user[MAX + 1] = {};
    char password[MAX + 1] = {};
    char token[MAX + 1] = {};
    // Overwrites what it holds.
    void wipe();
    ~broker_secret() { wipe(); }
};

enum class secret_result : std::uint8_t {
    ok,
    empty,      // no line, or an empty one
    two_lines,  // more than one line
    control,    // a control byte within the line
    too_long,   // longer than broker_secret::MAX
    no_user,    // ':' first: a password without a name
};
secret_result parse_broker_secret(const char* text, std::uint64_t n, broker_secret& out);

// ---- The connection ---------------------------------------------------------

// What the connection reports to its owner, from the library's threads.
enum class broker_status : std::uint8_t {
    connecting,    // started; no server reached yet
    connected,     // the first server reached (also after a delayed first connect)
    disconnected,  // the server was lost: publishing fails until reconnected
    reconnected,   // a server reached again
    closed,        // for good: after close(), or when a server refused the hub
                   // (its credentials, the TLS handshake; last_error says why,
                   // and connect() tries again)
};

struct broker_callbacks {
    // A change of status. `max_payload` is the largest message (headers and
    // payload) the server now takes, with connected and reconnected.
    void (*status)(void* context, broker_status s, std::uint64_t max_payload) = nullptr;
    // The subscription's pending queue overflowed: messages were dropped
    // (dropped() counts them); the connection stays up.
    void (*overflow)(void* context) = nullptr;
    void* context = nullptr;
};

struct broker_config {
    const broker_servers* servers = nullptr;
    // Where the broker files are read; nullptr or "": the working folder.
    const char* folder = nullptr;
    // Shown by the server for this connection (its monitoring pages).
    const char* client_name = nullptr;
    // The one subscription (for example "relayhub.main.>").
    const char* subject = nullptr;
    // The subscription's pending queue: past either limit messages are
    // dropped and counted. While a slow local receiver holds the backplane's
    // reader (at most the send stall limit, 5 s) the library keeps reading
    // into this queue, so it holds 5 s of the fastest traffic measured
    // through one server with a margin: about 190 000 messages/s of 64 B
    // (2^21 messages is 11 s of it) and 60 000 of 4 KiB (1.5 GiB is 6 s of
    // it, about 1.3 GB resident while it is full). At 2000 messages/s a
    // stall of 5 s queues 10 000 messages, 41 MB at 4 KiB.
    std::int32_t pending_messages = 1 << 21;
    std::int64_t pending_bytes = 3ll << 29;
    // A write no byte of which leaves within this time fails the connection
    // (a server that is reachable but takes nothing): it counts as down.
    std::uint32_t write_deadline_ms = 5000;
    // Each publication written at once, rather than gathered by the
    // library's flusher, which waits a millisecond before each write: one
    // write per packet, for about 0.1-0.2 ms one way through one server
    // instead of about 1 ms (and about a third of the rate at 64 B).
    bool send_at_once = true;
    // Publications kept while the server is away, sent on reconnect.
    std::int32_t reconnect_buffer_bytes = 8 * 1024 * 1024;
    broker_callbacks callbacks;
};

enum class connect_result : std::uint8_t {
    connected,    // a server answered at once
    connecting,   // none yet: the connection keeps trying in the background
    bad_ca,       // relayhub-broker-ca.pem (or the system's trust store) does not load
    bad_cert,     // relayhub-broker.pem does not load (chain and key)
    bad_creds,    // relayhub-broker.creds does not load
    bad_secret,   // relayhub-broker.secret is not one line as broker_secret says
    refused,      // the library refused the settings or the connection (last_error says why)
    not_built,    // this build has no broker engine
};

// One header of a message: its first value and how many it has.
struct broker_header_value {
    const char* text = nullptr;  // NUL-terminated; nullptr when the header is absent
    std::uint32_t length = 0;
    std::uint32_t count = 0;
};

// One message from the subscription; valid until released.
struct broker_message {
    const char* subject = nullptr;  // NUL-terminated
    std::uint32_t subject_length = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    void* handle = nullptr;  // the engine's message
};

enum class next_result : std::uint8_t { message, timed_out, closed };

enum class publish_result : std::uint8_t {
    sent,        // queued to the server (or, while a server that was reached is
                 // away, kept for the reconnect)
    not_sent,    // no server reached yet, the reconnect buffer is full, or the write failed
    too_big,     // larger than the server takes
    closed,      // the connection is closed
};

// A header to publish; both NUL-terminated, neither empty.
struct broker_header {
    const char* name;
    const char* value;
};

struct Q_BROKER {
    void* connection = nullptr;    // the engine's connection
    void* subscription = nullptr;  // the engine's subscription
    void* options = nullptr;       // the engine's settings, kept for the connection's life
    broker_callbacks callbacks;
    std::atomic<std::uint8_t> status{static_cast<std::uint8_t>(broker_status::closed)};
    // Set by close(): the callbacks no longer reach the owner. The engine's
    // last callback (closed) sets closed_seen, after which it makes no other.
    std::atomic<std::uint8_t> closing{0};
    Q_EVENT closed_seen;
    // Why the last call failed, or why the connection closed by itself
    // (read it after the closed status), without any secret; empty when
    // nothing failed.
    char last_error[256] = {};

    Q_BROKER() = default;
    Q_BROKER(const Q_BROKER&) = delete;
    Q_BROKER& operator=(const Q_BROKER&) = delete;
    ~Q_BROKER();

    // Whether this build has a broker engine at all.
    static bool available();

    // Reads the files, connects (or goes on trying in the background) and
    // subscribes. Anything but connected/connecting leaves the record closed.
    connect_result connect(const broker_config& cfg);
    // Publishes one message: `payload` exactly, with `count` headers.
    publish_result publish(const char* subject, const broker_header* headers, std::uint32_t count,
                           const std::uint8_t* payload, std::uint64_t length);
    // Waits up to `timeout_ms` for the subscription's next message.
    next_result next_message(broker_message& m, std::uint32_t timeout_ms);
    // The header `name` of a message.
    broker_header_value header(const broker_message& m, const char* name) const;
    void release(broker_message& m);
    // Sends what is buffered; false when it could not within the limit.
    bool flush(std::uint32_t timeout_ms);
    // Flushes within `timeout_ms` (0: not at all) and closes: publish and
    // next_message return closed from then on. Safe to repeat.
    void close(std::uint32_t timeout_ms);

    broker_status state() const { return static_cast<broker_status>(status.load(std::memory_order_relaxed)); }
    // Messages the subscription's pending queue dropped so far.
    std::uint64_t dropped() const;
    // The largest message the server takes now (0 while none is connected).
    std::uint64_t max_payload() const;
};
