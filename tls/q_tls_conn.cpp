#include "tls/q_tls_conn.h"

#include "shell/console.h"
#include "tls/q_tls.h"
#include "tls/q_tls_conn_internal.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

using namespace tls_conn;

namespace {

// How long start waits for the operations of the slot's previous session.
constexpr auto PREVIOUS_SESSION_LIMIT = std::chrono::seconds(10);

// The caller reports the error of the socket call that ended an operation;
// freeing a session on the way out must not change it.
struct errno_kept {
    int saved = WSAGetLastError();
    ~errno_kept() { WSASetLastError(saved); }
};

// One socket read per pass, fed to the library, and its answer sent. The
// result of the last SSL_accept.
int run_handshake(q_tls_conn_t& c, SSL* s)
{
    const int chunk = as_count(c.p_recv_size);
    int accepted = 0;
    for (;;) {
        if (!is_current(c, s)) {
            set_ssl_error(c, -1);
            break;
        }
        if (SSL_is_init_finished(s))
            break;
        std::int64_t n = c.recv_with_retry(c.p_recv, chunk);
        if (n <= 0) {
            set_ssl_error(c, 0);
            break;
        }
        if (!is_current(c, s)) {
            set_ssl_error(c, -1);
            break;
        }
        ERR_clear_error();
        int fed = BIO_write(SSL_get_rbio(s), c.p_recv, static_cast<int>(n));
        if (fed <= 0) {
            set_ssl_error(c, SSL_get_error(s, fed));
            break;
        }
        ERR_clear_error();
        set_ssl_error(c, SSL_ERROR_NONE);
        accepted = SSL_accept(s);
        int outcome = accepted > 0 ? SSL_ERROR_NONE : SSL_get_error(s, accepted);
        set_ssl_error(c, outcome);
        // A refusal goes out too: the client learns why (an alert) instead of
        // seeing the connection simply close.
        bool flushed = flush_handshake_output(c, s);
        if (outcome != SSL_ERROR_NONE && outcome != SSL_ERROR_WANT_READ)
            break;
        if (!flushed) {
            set_ssl_error(c, -1);
            break;
        }
        if (outcome != SSL_ERROR_WANT_READ)
            break;
    }
    return accepted;
}

bool previous_session_ended(const q_tls_conn_t& c)
{
    auto limit = std::chrono::steady_clock::now() + PREVIOUS_SESSION_LIMIT;
    while (c.refs.load(std::memory_order_acquire) != 0 || c.session.load(std::memory_order_acquire) != nullptr) {
        if (std::chrono::steady_clock::now() >= limit)
            return false;
        std::this_thread::sleep_for(WAIT_POLL);
    }
    return true;
}

} // namespace

q_tls_conn_t::q_tls_conn_t()
{
    // Without the lock the record still works, only unserialised.
    lock.create(true);
}

q_tls_conn_t::~q_tls_conn_t()
{
    lock.release();
    drop_connection();
}

bool q_tls_conn_t::add_ref()
{
    std::int32_t count = refs.load(std::memory_order_acquire);
    while (count > 0)
        if (refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    return false;
}

void q_tls_conn_t::drop_ref()
{
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The spare goes before `session` is cleared: a start that sees `session`
    // empty may install its own spare at once.
    buf_mem_st* buffer = spare;
    spare = nullptr;
    SSL* s = session.exchange(nullptr, std::memory_order_acq_rel);
    if (s) {
        errno_kept keep;
        // The close_notify this writes is never sent; shutting down only marks
        // the session as cleanly ended. A session that failed or never
        // finished its handshake must not be shut down.
        if (SSL_is_init_finished(s))
            SSL_shutdown(s);
        SSL_free(s);
        ERR_clear_error();
    }
    BUF_MEM_free(buffer);
}

bool q_tls_conn_t::hold(ssl_st* s)
{
    if (!add_ref())
        return false;
    // The count may belong to a session that replaced `s` after it was read;
    // that reference is given back at once.
    if (ssl.load(std::memory_order_acquire) == s)
        return true;
    drop_ref();
    return false;
}

int q_tls_conn_t::start()
{
    // A session that was never dropped keeps its own reference: waiting for
    // it would never end.
    if (ssl.load(std::memory_order_acquire))
        return -1;
    // A late operation of the previous session still counts in `refs`; the
    // new session must not inherit it.
    if (!previous_session_ended(*this))
        return -1;
    SSL* s = g_tls.new_session();
    if (!s) {
        ERR_clear_error();
        return -1;
    }
    BIO* r = BIO_new(BIO_s_mem());
    BIO* w = BIO_new(BIO_s_mem());
    BUF_MEM* buffer = BUF_MEM_new();
    if (!r || !w || !buffer) {
        BIO_free(r);
        BIO_free(w);
        BUF_MEM_free(buffer);
        SSL_free(s);
        ERR_clear_error();
        return -1;
    }
    SSL_set_bio(s, r, w);
    last_recv_error.store(0, std::memory_order_relaxed);
    last_send_error.store(0, std::memory_order_relaxed);
    last_ssl_error.store(0, std::memory_order_relaxed);
    spare = buffer;
    session.store(s, std::memory_order_release);
    refs.exchange(1, std::memory_order_acq_rel);
    rbio.store(r, std::memory_order_release);
    wbio.store(w, std::memory_order_release);
    // Published last: whoever sees the session finds it complete and counted.
    ssl.store(s, std::memory_order_release);
    return 0;
}

int q_tls_conn_t::accept_handshake()
{
    set_ssl_error(*this, -1);
    SSL* s = ssl.load(std::memory_order_acquire);
    if (!s || !hold(s))
        return -1;
    if (!p_recv || p_recv_size == 0) {
        out("p_recv or p_recv_size not set\n");
        drop_ref();
        return -1;
    }
    int accepted = run_handshake(*this, s);
    drop_ref();
    return accepted == 1 ? 0 : -1;
}

std::int64_t q_tls_conn_t::recv(void* buffer, std::uint64_t size)
{
    SSL* s = ssl.load(std::memory_order_acquire);
    if (!s)
        return recv_with_retry(buffer, as_count(size));
    if (!hold(s)) {
        set_ssl_error(*this, -1);
        return -1;
    }
    int r = read_plaintext(*this, s, buffer, as_count(size));
    drop_ref();
    return r;
}

std::int64_t q_tls_conn_t::send(const void* data, std::uint64_t length)
{
    SSL* s = ssl.load(std::memory_order_acquire);
    if (!s)
        return send_whole(*this, data, length);
    if (!hold(s)) {
        set_ssl_error(*this, -1);
        return -1;
    }
    std::int64_t result = write_records(*this, s, data, length);
    drop_ref();
    return result;
}

void q_tls_conn_t::drop_connection()
{
    // The socket goes first: while the session is still set, a concurrent
    // call cannot take the plain path and put unencrypted bytes on the wire
    // (or hand received records up as data). Exchanges, so that of two
    // racing calls only one releases each part.
    SOCKET old = so.exchange(INVALID_SOCKET, std::memory_order_seq_cst);
    send_deadline_ms.store(0, std::memory_order_relaxed);
    if (old != INVALID_SOCKET) {
        // The shutdown wakes the calls blocked on the socket; it is closed
        // once they have let go of it.
        ws2::shutdown(old, SD_BOTH);
        wait_for_socket_users(*this);
        closesocket(old);
    }
    SSL* s = ssl.exchange(nullptr, std::memory_order_acq_rel);
    rbio.store(nullptr, std::memory_order_release);
    wbio.store(nullptr, std::memory_order_release);
    if (s)
        drop_ref();
}

int q_tls_conn_t::end_sending()
{
    bool sent = true;
    SSL* s = ssl.load(std::memory_order_acquire);
    if (s && hold(s)) {
        sent = send_close_notify(*this, s);
        drop_ref();
    }
    socket_use use(*this);
    if (use.fd == INVALID_SOCKET)
        return -1;
    ws2::shutdown(use.fd, SD_SEND);
    return sent ? 0 : -1;
}
