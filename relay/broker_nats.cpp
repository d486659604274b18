// Q_BROKER over the NATS C client. The library runs its own threads (the
// socket reader, the flusher, reconnects, the callbacks); this file only
// sets it up, and maps its calls and statuses to the record's.
#include "relay/broker.h"

#include <nats/nats.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The wait between two rounds over every server: it doubles from the first
// to the last, with up to a quarter more at random, so hubs that lost one
// server together do not come back in step.
constexpr std::int64_t RECONNECT_FIRST_MS = 250;
constexpr std::int64_t RECONNECT_LAST_MS = 8000;
// A connection that has been silent this long is asked whether it lives;
// a few unanswered asks end it, and the reconnect begins.
constexpr std::int64_t PING_INTERVAL_MS = 5000;
constexpr int PINGS_OUT_MAX = 3;
constexpr std::int64_t CONNECT_TIMEOUT_MS = 2000;
// How long close() waits for the library's last callback.
constexpr std::uint32_t CLOSED_CALLBACK_WAIT_MS = 5000;
constexpr std::size_t PATH_MAX_BYTES = 4096;

void destroy_objects(Q_BROKER& b);

natsConnection* conn_of(const Q_BROKER& b)
{
    return static_cast<natsConnection*>(b.connection);
}

natsSubscription* sub_of(const Q_BROKER& b)
{
    return static_cast<natsSubscription*>(b.subscription);
}

void set_error(Q_BROKER& b, const char* what, natsStatus s)
{
    std::snprintf(b.last_error, sizeof b.last_error, "%s: %s", what, natsStatus_GetText(s));
}

// `nc` is the library's own: a delayed first connect may report before
// connect() has stored it in the record.
void report(Q_BROKER& b, broker_status s, natsConnection* nc)
{
    b.status.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed);
    if (b.closing.load(std::memory_order_relaxed) || !b.callbacks.status)
        return;
    std::int64_t max = 0;
    if (s == broker_status::connected || s == broker_status::reconnected)
        max = natsConnection_GetMaxPayload(nc);
    b.callbacks.status(b.callbacks.context, s, max > 0 ? static_cast<std::uint64_t>(max) : 0);
}

void on_connected(natsConnection* nc, void* closure)
{
    report(*static_cast<Q_BROKER*>(closure), broker_status::connected, nc);
}

void on_disconnected(natsConnection* nc, void* closure)
{
    report(*static_cast<Q_BROKER*>(closure), broker_status::disconnected, nc);
}

void on_reconnected(natsConnection* nc, void* closure)
{
    report(*static_cast<Q_BROKER*>(closure), broker_status::reconnected, nc);
}

// The library closes by itself when a server refuses the hub (its
// credentials, or the TLS handshake): the server's or the handshake's
// reason goes to last_error before the owner hears of it.
void on_closed(natsConnection* nc, void* closure)
{
    auto& b = *static_cast<Q_BROKER*>(closure);
    const char* text = nullptr;
    const natsStatus s = natsConnection_GetLastError(nc, &text);
    if (!b.closing.load(std::memory_order_relaxed) && s != NATS_OK)
        std::snprintf(b.last_error, sizeof b.last_error, "%s", text && text[0] ? text : natsStatus_GetText(s));
    report(b, broker_status::closed, nc);
    b.closed_seen.set();
}

void on_error(natsConnection*, natsSubscription*, natsStatus err, void* closure)
{
    auto& b = *static_cast<Q_BROKER*>(closure);
    if (err == NATS_SLOW_CONSUMER && !b.closing.load(std::memory_order_relaxed) && b.callbacks.overflow)
        b.callbacks.overflow(b.callbacks.context);
}

std::int64_t reconnect_delay(natsConnection*, int attempts, void*)
{
    std::int64_t wait = RECONNECT_FIRST_MS;
    for (int i = 1; i < attempts && wait < RECONNECT_LAST_MS; ++i)
        wait *= 2;
    if (wait > RECONNECT_LAST_MS)
        wait = RECONNECT_LAST_MS;
    // Jitter from the clock's low bits: different on every hub and round.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t jitter = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) % 1009) * wait / 4 / 1009;
    return wait + jitter;
}

bool file_path(char* out, const char* folder, const char* name)
{
    const int n = folder && folder[0] ? std::snprintf(out, PATH_MAX_BYTES, "%s/%s", folder, name)
                                      : std::snprintf(out, PATH_MAX_BYTES, "%s", name);
    return n > 0 && static_cast<std::size_t>(n) < PATH_MAX_BYTES;
}

bool file_exists(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// The system's trust store as OpenSSL names it (SSL_CERT_FILE first).
const char* system_ca_file()
{
    const char* env = std::getenv(X509_get_default_cert_file_env());
    return env && env[0] ? env : X509_get_default_cert_file();
}

connect_result apply_tls(Q_BROKER& b, natsOptions* opts, const char* folder)
{
    char path[PATH_MAX_BYTES];
    natsStatus s = natsOptions_SetSecure(opts, true);
    if (s != NATS_OK) {
        set_error(b, "TLS", s);
        return connect_result::refused;
    }
    const bool own_ca = file_path(path, folder, BROKER_CA_FILE) && file_exists(path);
    const char* ca = own_ca ? path : system_ca_file();
    s = natsOptions_LoadCATrustedCertificates(opts, ca);
    if (s != NATS_OK) {
        std::snprintf(b.last_error, sizeof b.last_error, "%s does not load: %s",
                      own_ca ? BROKER_CA_FILE : "the system's trust store", natsStatus_GetText(s));
        return connect_result::bad_ca;
    }
    if (file_path(path, folder, BROKER_CERT_FILE) && file_exists(path)) {
        // One file holds the chain and its key.
        s = natsOptions_LoadCertificatesChain(opts, path, path);
        if (s != NATS_OK) {
            std::snprintf(b.last_error, sizeof b.last_error, "%s does not load: %s", BROKER_CERT_FILE,
                          natsStatus_GetText(s));
            return connect_result::bad_cert;
        }
    }
    return connect_result::connected;
}

// relayhub-broker.secret read whole (one line, at most a little more than
// broker_secret::MAX) into a buffer that is wiped afterwards.
secret_result read_secret(const char* path, broker_secret& secret)
{
    char text[broker_secret::MAX + 4];
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return secret_result::empty;
    const std::size_t n = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    const secret_result r =
        n == sizeof text ? secret_result::too_long : parse_broker_secret(text, n, secret);
    volatile char* p = text;
    for (std::size_t i = 0; i < sizeof text; ++i)
        p[i] = 0;
    return r;
}

connect_result apply_credentials(Q_BROKER& b, natsOptions* opts, const char* folder)
{
    char path[PATH_MAX_BYTES];
    if (file_path(path, folder, BROKER_CREDS_FILE) && file_exists(path)) {
        // The library reads the file again at every connect.
        const natsStatus s = natsOptions_SetUserCredentialsFromFiles(opts, path, nullptr);
        if (s != NATS_OK) {
            std::snprintf(b.last_error, sizeof b.last_error, "%s does not load: %s", BROKER_CREDS_FILE,
                          natsStatus_GetText(s));
            return connect_result::bad_creds;
        }
        return connect_result::connected;
    }
    if (!file_path(path, folder, BROKER_SECRET_FILE) || !file_exists(path))
        return connect_result::connected;
    broker_secret secret;
    const secret_result r = read_secret(path, secret);
    if (r != secret_result::ok) {
        std::snprintf(b.last_error, sizeof b.last_error, "%s is not one line of user:password or a token",
                      BROKER_SECRET_FILE);
        return connect_result::bad_secret;
    }
    const natsStatus s = secret.type == broker_secret::kind::token
                             ? natsOptions_SetToken(opts, secret.token)
                             : natsOptions_SetUserInfo(opts, secret.user, secret.password);
    if (s != NATS_OK) {
        set_error(b, BROKER_SECRET_FILE, s);
        return connect_result::bad_secret;
    }
    return connect_result::connected;
}

// Every setting that does not depend on the files.
natsStatus apply_settings(Q_BROKER& b, natsOptions* opts, const broker_config& cfg, const char** urls)
{
    natsStatus s = natsOptions_SetServers(opts, urls, static_cast<int>(cfg.servers->count));
    if (s == NATS_OK && cfg.client_name)
        s = natsOptions_SetName(opts, cfg.client_name);
    if (s == NATS_OK)
        s = natsOptions_SetNoEcho(opts, true);
    if (s == NATS_OK)
        s = natsOptions_SetIgnoreDiscoveredServers(opts, true);
    if (s == NATS_OK)
        s = natsOptions_SetAllowReconnect(opts, true);
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK)
        s = natsOptions_SetCustomReconnectDelay(opts, reconnect_delay, nullptr);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(opts, cfg.reconnect_buffer_bytes);
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts, CONNECT_TIMEOUT_MS);
    if (s == NATS_OK)
        s = natsOptions_SetPingInterval(opts, PING_INTERVAL_MS);
    if (s == NATS_OK)
        s = natsOptions_SetMaxPingsOut(opts, PINGS_OUT_MAX);
    if (s == NATS_OK)
        s = natsOptions_SetSendAsap(opts, cfg.send_at_once);
    if (s == NATS_OK && cfg.write_deadline_ms)
        s = natsOptions_SetWriteDeadline(opts, cfg.write_deadline_ms);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(opts, on_disconnected, &b);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(opts, on_reconnected, &b);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(opts, on_closed, &b);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(opts, on_error, &b);
    return s;
}

// One attempt while the caller waits, so that a server's refusal (the
// credentials, the TLS handshake) is told with its reason; only when no
// server answers at all does the connection go on trying in the background
// (the library would close it on a refusal, saying no more than that no
// server was available).
natsStatus first_connect(Q_BROKER& b, natsOptions* opts, natsConnection*& nc)
{
    natsStatus s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    if (s == NATS_OK)
        s = natsConnection_Connect(&nc, opts);
    if (s == NATS_NO_SERVER) {
        s = natsOptions_SetRetryOnFailedConnect(opts, true, on_connected, &b);
        if (s == NATS_OK)
            s = natsConnection_Connect(&nc, opts);
    }
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        natsStatus last = s;
        const char* text = nats_GetLastError(&last);
        // The library puts its source place in front: "(conn.c:733): ".
        if (text && text[0] == '(') {
            const char* end = std::strstr(text, "): ");
            if (end)
                text = end + 3;
        }
        std::snprintf(b.last_error, sizeof b.last_error, "%s", text && text[0] ? text : natsStatus_GetText(s));
    }
    return s;
}

} // namespace

bool Q_BROKER::available()
{
    return true;
}

connect_result Q_BROKER::connect(const broker_config& cfg)
{
    destroy_objects(*this);
    last_error[0] = 0;
    callbacks = cfg.callbacks;
    closing.store(0, std::memory_order_relaxed);
    closed_seen.create(false);
    if (!cfg.servers || cfg.servers->count == 0 || !cfg.subject) {
        std::snprintf(last_error, sizeof last_error, "no server or subject");
        return connect_result::refused;
    }

    char url_text[broker_servers::MAX][broker_server::HOST_MAX + 16];
    const char* urls[broker_servers::MAX];
    for (std::uint32_t i = 0; i < cfg.servers->count; ++i) {
        const broker_server& s = cfg.servers->list[i];
        std::snprintf(url_text[i], sizeof url_text[i], "%s://%s:%u", s.scheme == broker_scheme::tls ? "tls" : "nats",
                      s.host, s.port);
        urls[i] = url_text[i];
    }

    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) {
        set_error(*this, "options", s);
        return connect_result::refused;
    }
    options = opts;
    connect_result r = connect_result::connected;
    s = apply_settings(*this, opts, cfg, urls);
    if (s != NATS_OK) {
        set_error(*this, "settings", s);
        r = connect_result::refused;
    }
    if (r == connect_result::connected && cfg.servers->list[0].scheme == broker_scheme::tls)
        r = apply_tls(*this, opts, cfg.folder);
    if (r == connect_result::connected)
        r = apply_credentials(*this, opts, cfg.folder);
    if (r != connect_result::connected) {
        natsOptions_Destroy(opts);
        options = nullptr;
        return r;
    }

    status.store(static_cast<std::uint8_t>(broker_status::connecting), std::memory_order_relaxed);
    natsConnection* nc = nullptr;
    s = first_connect(*this, opts, nc);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        natsOptions_Destroy(opts);
        options = nullptr;
        status.store(static_cast<std::uint8_t>(broker_status::closed), std::memory_order_relaxed);
        return connect_result::refused;
    }
    connection = nc;
    const bool now = s == NATS_OK;
    if (now)
        status.store(static_cast<std::uint8_t>(broker_status::connected), std::memory_order_relaxed);

    // Subscribed before any server answers, the interest is sent as soon as
    // one does.
    natsSubscription* sub = nullptr;
    s = natsConnection_SubscribeSync(&sub, nc, cfg.subject);
    if (s == NATS_OK)
        s = natsSubscription_SetPendingLimits(sub, cfg.pending_messages, cfg.pending_bytes);
    if (s != NATS_OK) {
        set_error(*this, "subscribe", s);
        if (sub)
            natsSubscription_Destroy(sub);
        destroy_objects(*this);
        return connect_result::refused;
    }
    subscription = sub;
    return now ? connect_result::connected : connect_result::connecting;
}

publish_result Q_BROKER::publish(const char* subject, const broker_header* headers, std::uint32_t count,
                                 const std::uint8_t* payload, std::uint64_t length)
{
    natsConnection* nc = conn_of(*this);
    if (!nc || closing.load(std::memory_order_relaxed))
        return publish_result::closed;
    if (length > 0x7FFFFFFF)
        return publish_result::too_big;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject, nullptr, reinterpret_cast<const char*>(payload),
                                  static_cast<int>(length));
    for (std::uint32_t i = 0; s == NATS_OK && i < count; ++i)
        s = natsMsgHeader_Set(msg, headers[i].name, headers[i].value);
    if (s == NATS_OK)
        s = natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
    switch (s) {
    case NATS_OK: return publish_result::sent;
    case NATS_MAX_PAYLOAD: return publish_result::too_big;
    case NATS_CONNECTION_CLOSED: return publish_result::closed;
    default: return publish_result::not_sent;
    }
}

next_result Q_BROKER::next_message(broker_message& m, std::uint32_t timeout_ms)
{
    m = {};
    natsSubscription* sub = sub_of(*this);
    if (!sub)
        return next_result::closed;
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, sub, timeout_ms);
    // After an overflow the next call says so once, and then goes on with
    // what is queued.
    if (s == NATS_SLOW_CONSUMER)
        s = natsSubscription_NextMsg(&msg, sub, timeout_ms);
    if (s == NATS_TIMEOUT || s == NATS_SLOW_CONSUMER)
        return next_result::timed_out;
    if (s != NATS_OK || !msg)
        return next_result::closed;
    m.handle = msg;
    m.subject = natsMsg_GetSubject(msg);
    m.subject_length = static_cast<std::uint32_t>(std::strlen(m.subject));
    m.data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    const int n = natsMsg_GetDataLength(msg);
    m.length = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    return next_result::message;
}

broker_header_value Q_BROKER::header(const broker_message& m, const char* name) const
{
    broker_header_value v;
    const char** values = nullptr;
    int count = 0;
    if (!m.handle || natsMsgHeader_Values(static_cast<natsMsg*>(m.handle), name, &values, &count) != NATS_OK)
        return v;
    if (count > 0 && values && values[0]) {
        v.text = values[0];
        v.length = static_cast<std::uint32_t>(std::strlen(values[0]));
        v.count = static_cast<std::uint32_t>(count);
    }
    std::free(values);
    return v;
}

void Q_BROKER::release(broker_message& m)
{
    if (m.handle)
        natsMsg_Destroy(static_cast<natsMsg*>(m.handle));
    m = {};
}

bool Q_BROKER::flush(std::uint32_t timeout_ms)
{
    natsConnection* nc = conn_of(*this);
    return nc && natsConnection_FlushTimeout(nc, timeout_ms) == NATS_OK;
}

void Q_BROKER::close(std::uint32_t timeout_ms)
{
    natsConnection* nc = conn_of(*this);
    if (nc && !closing.load(std::memory_order_relaxed)) {
        if (timeout_ms && state() == broker_status::connected)
            natsConnection_FlushTimeout(nc, timeout_ms);
        closing.store(1, std::memory_order_relaxed);
        // Wakes a reader waiting in next_message.
        natsConnection_Close(nc);
        // The closed callback is the library's last word on this connection:
        // once it ran, nothing reaches this record any more.
        (void)closed_seen.wait_status(CLOSED_CALLBACK_WAIT_MS); // bounded: the close goes on either way
    }
    status.store(static_cast<std::uint8_t>(broker_status::closed), std::memory_order_relaxed);
}

namespace {

// The engine's objects, once nothing uses them any more.
void destroy_objects(Q_BROKER& b)
{
    b.close(0);
    if (sub_of(b))
        natsSubscription_Destroy(sub_of(b));
    if (conn_of(b))
        natsConnection_Destroy(conn_of(b));
    if (b.options)
        natsOptions_Destroy(static_cast<natsOptions*>(b.options));
    b.subscription = nullptr;
    b.connection = nullptr;
    b.options = nullptr;
}

} // namespace

Q_BROKER::~Q_BROKER()
{
    destroy_objects(*this);
}

std::uint64_t Q_BROKER::dropped() const
{
    int64_t n = 0;
    natsSubscription* sub = sub_of(*this);
    if (sub && natsSubscription_GetDropped(sub, &n) == NATS_OK && n > 0)
        return static_cast<std::uint64_t>(n);
    return 0;
}

std::uint64_t Q_BROKER::max_payload() const
{
    natsConnection* nc = conn_of(*this);
    const std::int64_t n = nc ? natsConnection_GetMaxPayload(nc) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}
