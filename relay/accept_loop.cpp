// The accept loop: a listening slot's life, one connection after another.
// Each connection is accepted, admitted, begun, served (classified, opened,
// relayed) and ended; the stages live in classify, opening, q_access and
// relay_loop.
#include "relay/classify.h"
#include "relay/engine_state.h"
#include "relay/ip_text.h"
#include "relay/metrics.h"
#include "relay/opening.h"
#include "relay/peer_slots.h"
#include "relay/q_access.h"
#include "relay/q_task.h"
#include "relay/rooms.h"
#include "relay/writer.h"
#include "shell/console.h"

#include <chrono>
#include <thread>

namespace {

// How long an accepting slot waits before it tries again when the process
// or the system is short of descriptors or memory.
constexpr auto ACCEPT_SHORTAGE_PAUSE = std::chrono::milliseconds(100);
constexpr std::int64_t SHORTAGE_OVER_MS = 2000;

// Every accepting slot meets the same shortage, again after each pause, and
// an accept may succeed in between on a descriptor another connection gave
// back: a shortage is reported once, and counts as over only when no accept
// has failed for a while.
bool starts_shortage()
{
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::int64_t last = g_engine.accept_short_at.exchange(now, std::memory_order_relaxed);
    return last == 0 || now - last > SHORTAGE_OVER_MS;
}

void report_accept_failure(std::uint32_t id, SOCKET listening, const ws2::address& peer, int peer_size, int e)
{
    out("!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, &addr_listen_size:%u)\n", id,
        static_cast<unsigned long long>(static_cast<std::uint32_t>(listening)),
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&peer)), static_cast<unsigned>(peer_size));
    report_error(static_cast<std::uint32_t>(e), nullptr);
}

// One accepted connection as the slot's steps pass it on.
struct slot_connection {
    SOCKET so = INVALID_SOCKET;
    // Each accepting thread keeps its own peer address, so the SYN line
    // always names the peer of this connection.
    ws2::address peer{};
    std::int32_t count = 0;    // active connections once this one began
    std::uint16_t slots = 0;   // slots in use, for the log lines
};

enum class accept_outcome : std::uint8_t {
    connection,  // c holds a new connection
    again,       // nothing accepted this time: look at stop, accept again
    failed,      // accept failed for good (or the hub stops): the loop ends with -1
};

// Accepts the next connection. An interrupted or passing failure is tried
// again; a shortage of descriptors or memory pauses first; any other failure
// stops the hub.
[[nodiscard]] accept_outcome accept_next(Q_TASK& t, slot_connection& c)
{
    int peer_size = ws2::address_size_of(load_relaxed(g_engine.listen_family));
    c.so = ws2::accept(load_relaxed(g_engine.so_listen), &c.peer, &peer_size);
    if (c.so != INVALID_SOCKET)
        return accept_outcome::connection;
    int e = WSAGetLastError();
    if (ws2::is_accept_retry_error(e))
        return accept_outcome::again;
    if (load_relaxed(g_engine.stop))
        return accept_outcome::failed;
    SOCKET listening = load_relaxed(g_engine.so_listen);
    // Out of descriptors or memory: the listening socket is fine, and
    // the shortage passes as connections end. The connection waits
    // in the backlog meanwhile.
    if (listening != INVALID_SOCKET && ws2::is_accept_pause_error(e)) {
        if (starts_shortage())
            report_accept_failure(t.id, listening, c.peer, peer_size, e);
        std::this_thread::sleep_for(ACCEPT_SHORTAGE_PAUSE);
        return accept_outcome::again;
    }
    store_relaxed(g_engine.stop, 1);
    store_relaxed(t.running, 0);
    if (listening != INVALID_SOCKET)
        report_accept_failure(t.id, listening, c.peer, peer_size, e);
    return accept_outcome::failed;
}

// The admitted connection counts as active and takes the slot; its SYN line
// stays open until its kind is known.
void begin_connection(Q_TASK& t, slot_connection& c)
{
    t.last_traffic_ms.store(steady_ms(), std::memory_order_relaxed);
    c.count = g_engine.active_count.fetch_add(1) + 1;
    store_relaxed(t.connected, 1);
    c.slots = load_relaxed(g_engine.slot_count);
    if (t.log_connections) {
        out("\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  ", peer_text(c.peer).text, t.id, c.count,
            c.slots);
        store_relaxed(g_engine.line_open, 1);
    }
}

// "WS", and with -r the room after it: "WS /lobby".
void print_kind_line(const Q_TASK& t)
{
    if (!rooms_enabled()) {
        out("%s\n", connection_kind(t));
        return;
    }
    out("%s %.*s\n", connection_kind(t), static_cast<int>(t.room.name.length), t.room.name.bytes);
}

// Tells the connection apart, answers its opening and, unless that closed
// it, relays it until its read ends.
void serve_connection(Q_TASK& t, const slot_connection& c)
{
    const steady_time deadline = std::chrono::steady_clock::now() + OPENING_DEADLINE;
    apply_keepalive_options(c.so);
    ws2::set_recv_timeout(c.so, CLASSIFY_TIMEOUT_MS);
    t.ws.tls.so.store(c.so);

    opening_result opening{false, 0};
    if (set_up_tls(t, c.so))
        opening = read_opening(t, c.so, deadline, may_read_metrics(c.peer));
    if (!opening.relay)
        return;
    const Q_METRICS::kind kind = metrics_kind(t);
    g_metrics.opened(kind);
    ws2::set_recv_timeout(c.so, 0);
    join_room(t.room);
    start_send_record(t);
    // Release: a sender that sees the slot active also sees all the
    // set-up before, the socket's classification and its room included.
    t.active.store(1, std::memory_order_release);
    // The kind is printed once the connection takes part in the
    // relay: from that line on, what others send reaches it.
    if (t.log_connections && g_engine.active_count.fetch_add(0) == c.count) {
        store_relaxed(g_engine.line_open, 0);
        print_kind_line(t);
    }
    t.start_w.set();
    // The read's failure was told inside, once per connection; the slot
    // ends the connection the same way whatever the cause.
    (void)t.relay_loop(opening.held);
    g_metrics.closed(kind);
}

// The connection is dropped and the slot made free for the next: nothing
// sends to it any more and its writer is idle before `connected` clears.
void end_connection(Q_TASK& t, const slot_connection& c)
{
    t.ws.tls.drop_connection();
    g_peer_slots.release(t.id);
    store_relaxed(t.active, 0);
    wait_until_writer_idle(t);
    // Only now: a sender holding the writer saw this connection's room.
    leave_room(t.room);
    // A connection the system aborts (the user time-out) can end the read
    // with a plain end of stream before the writer's send fails on the same
    // abort: that failure is told now, unless a sender or the read told it.
    tell_failed_send(t);
    store_relaxed(t.connected, 0);
    store_relaxed(t.ws.upgraded, 0);
    std::int32_t left = g_engine.active_count.fetch_sub(1) - 1;
    if (t.log_connections) {
        if (load_relaxed(g_engine.line_open)) {
            store_relaxed(g_engine.line_open, 0);
            out("\n\n");
        }
        out(":: server_%02u.fin  active %02u/%02u\n", t.id, left, c.slots);
    }
}

} // namespace

int Q_TASK::accept_loop()
{
    for (;;) {
        if (load_relaxed(g_engine.stop))
            return 0;
        slot_connection c;
        switch (accept_next(*this, c)) {
        case accept_outcome::connection:
            break;
        case accept_outcome::again:
            continue;
        case accept_outcome::failed:
            return -1;
        }
        if (!admit_peer(*this, c.so, c.peer))
            continue;
        begin_connection(*this, c);
        serve_connection(*this, c);
        end_connection(*this, c);
        if (load_relaxed(g_engine.stop))
            return 0;
    }
}
