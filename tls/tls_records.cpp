#include "tls/q_tls_conn_internal.h"

#include "shell/console.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

using namespace tls_conn;

namespace {

// One SSL_write takes at most this much, so a large packet costs one library
// call and one flush per piece.
constexpr std::uint64_t WRITE_PIECE = 0x30000;

// Takes the records out of wbio by putting the spare buffer in their place,
// so nothing the library writes while they are being sent can move or drop
// them. Null when wbio's buffer cannot be had; the records then stay.
BUF_MEM* take_records(q_tls_conn_t& c, BIO* w)
{
    BUF_MEM* records = nullptr;
    if (BIO_get_mem_ptr(w, &records) <= 0 || !records)
        return nullptr;
    // Without NOCLOSE, installing the spare would free the records' buffer.
    BIO_set_close(w, BIO_NOCLOSE);
    if (BIO_set_mem_buf(w, c.spare, BIO_CLOSE) <= 0) {
        BIO_set_close(w, BIO_CLOSE);
        return nullptr;
    }
    c.spare = nullptr;
    return records;
}

enum class flush_result { sent, no_buffer, failed };

// Sends the taken records outside the lock; the emptied buffer becomes the
// next spare, so steady traffic neither allocates nor copies. While the lock
// was free, the other thread may have added records behind these; finding no
// spare, it left them to this flush, which therefore goes on until wbio is
// empty: every record reaches the socket, in the order the library made them,
// whichever thread flushes.
flush_result flush_records(q_tls_conn_t& c, Q_EVENT_LOCK& held, BIO* w, std::int64_t& sent)
{
    do {
        BUF_MEM* records = take_records(c, w);
        if (!records)
            return flush_result::no_buffer;
        held.unlock();
        sent = send_whole(c, records->data, records->length);
        held.lock();
        records->length = 0;
        c.spare = records;
        if (sent <= 0)
            return flush_result::failed;
    } while (BIO_ctrl_pending(w) > 0);
    return flush_result::sent;
}

// What SSL_read itself wrote (an alert: the refusal of a renegotiation, or
// the reason a session fails) goes out now rather than with the writer's
// next packet, which may never come. While another flush is under way it
// goes out behind that flush's records instead. A failed send is left to the
// next socket read to find.
void send_what_the_read_wrote(q_tls_conn_t& c, Q_EVENT_LOCK& held, SSL* s)
{
    BIO* w = SSL_get_wbio(s);
    if (!c.spare || BIO_ctrl_pending(w) == 0)
        return;
    std::int64_t sent = 0;
    (void)flush_records(c, held, w, sent); // a failed send is the next socket read's to find
}

// One socket read often carries several records, and one SSL_read gives the
// plaintext of one record. What the records already received hold is taken
// now as well, without another socket read, so the caller gets the whole
// read's worth in one call. Returns the bytes added; a failure is left for
// the next call to meet.
int read_buffered_records(SSL* s, std::uint8_t* buffer, int room)
{
    int added = 0;
    while (added < room && (SSL_pending(s) > 0 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0)) {
        ERR_clear_error();
        int r = SSL_read(s, buffer + added, room - added);
        if (r <= 0)
            break;
        added += r;
    }
    ERR_clear_error();
    return added;
}

} // namespace

// Sends everything the handshake step produced, however long the flight:
// a client that waits for the whole flight would otherwise never answer.
bool tls_conn::flush_handshake_output(q_tls_conn_t& c, SSL* s)
{
    BIO* w = SSL_get_wbio(s);
    const int chunk = as_count(c.p_recv_size);
    while (BIO_ctrl_pending(w) > 0) {
        int m = BIO_read(w, c.p_recv, chunk);
        if (m <= 0)
            return true;
        if (send_whole(c, c.p_recv, static_cast<std::uint64_t>(m)) <= 0)
            return false;
    }
    return true;
}

// SSL_read until it gives plaintext or fails, feeding it one socket read at a
// time. The lock is released around the socket read, so the writer never
// waits for the network on the reader's behalf.
int tls_conn::read_plaintext(q_tls_conn_t& c, SSL* s, void* buffer, int count)
{
    int r = -1;
    Q_EVENT_LOCK held(c.lock);
    for (;;) {
        if (!is_current(c, s)) {
            set_ssl_error(c, -1);
            break;
        }
        ERR_clear_error();
        r = SSL_read(s, buffer, count);
        int outcome = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s, r);
        if (r > 0)
            r += read_buffered_records(s, static_cast<std::uint8_t*>(buffer) + r, count - r);
        send_what_the_read_wrote(c, held, s);
        if (r > 0)
            break;
        set_ssl_error(c, outcome);
        if (outcome != SSL_ERROR_WANT_READ)
            break;
        held.unlock();
        std::int64_t n = c.recv_with_retry(buffer, count);
        if (n <= 0) {
            set_ssl_error(c, 0);
            return r;
        }
        held.lock();
        if (!is_current(c, s)) {
            set_ssl_error(c, -1);
            break;
        }
        ERR_clear_error();
        int fed = BIO_write(SSL_get_rbio(s), buffer, static_cast<int>(n));
        if (fed <= 0) {
            set_ssl_error(c, SSL_get_error(s, fed));
            break;
        }
    }
    return r;
}

// SSL_write in pieces, each piece's records flushed with one socket send.
// While another call's flush is under way (no spare), the records are left
// in wbio behind that flush's, which sends them next: the socket always gets
// the records in the order the library made them.
std::int64_t tls_conn::write_records(q_tls_conn_t& c, SSL* s, const void* data, std::uint64_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t remaining = length;
    int written = 0;
    std::int64_t result = -1;
    BIO* w = SSL_get_wbio(s);
    Q_EVENT_LOCK held(c.lock);
    for (;;) {
        if (!is_current(c, s)) {
            set_ssl_error(c, -1);
            result = -1;
            break;
        }
        if (remaining > 0) {
            ERR_clear_error();
            written = SSL_write(s, p, static_cast<int>(remaining < WRITE_PIECE ? remaining : WRITE_PIECE));
            q_tls_conn_t::ssl_write_calls.fetch_add(1, std::memory_order_relaxed);
            if (written <= 0) {
                set_ssl_error(c, SSL_get_error(s, written));
                result = written;
                break;
            }
            p += written;
            remaining -= static_cast<std::uint64_t>(written);
        }
        bool flush_due = c.spare && BIO_ctrl_pending(w) > 0;
        if (!flush_due) {
            if (remaining == 0) {
                result = static_cast<std::int64_t>(length);
                break;
            }
            continue;
        }
        std::int64_t sent = 0;
        flush_result f = flush_records(c, held, w, sent);
        if (f == flush_result::no_buffer) {
            int outcome = SSL_get_error(s, written);
            set_ssl_error(c, outcome);
            out("tls.send::tls_bio_get_mem_ptr  %i\n", outcome);
            result = written;
            break;
        }
        if (f == flush_result::failed) {
            set_ssl_error(c, 0);
            result = sent;
            break;
        }
    }
    return result;
}

// The close_notify goes into wbio behind the records already there and is
// sent with them; while another call's flush is under way, that flush sends
// it next.
bool tls_conn::send_close_notify(q_tls_conn_t& c, SSL* s)
{
    bool sent = true;
    Q_EVENT_LOCK held(c.lock);
    if (is_current(c, s) && SSL_is_init_finished(s)) {
        ERR_clear_error();
        (void)SSL_shutdown(s);
        BIO* w = SSL_get_wbio(s);
        std::int64_t n = 0;
        if (c.spare && BIO_ctrl_pending(w) > 0)
            sent = flush_records(c, held, w, n) == flush_result::sent;
        ERR_clear_error();
    }
    return sent;
}
