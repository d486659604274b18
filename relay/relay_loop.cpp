#include "relay/backplane.h"
#include "relay/broadcast.h"
#include "relay/engine_state.h"
#include "relay/metrics.h"
#include "relay/q_access.h"
#include "relay/q_task.h"
#include "relay/writer.h"
#include "shell/console.h"
#include "support/sockets.h"

#include <cstring>

namespace {

std::uint64_t payload_bytes(const payload_ref* packets, std::uint32_t count)
{
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        n += packets[i].length;
    return n;
}

} // namespace

// Hands packets to the backplane first, so that the way to the other hubs
// waits behind no local receiver, then to every other slot that takes part
// in the relay in the sender's room, in slot order; each hand-over waits
// until that slot's writer is free. A slot of another room is passed over
// without waiting for it: rooms never hold each other up.
void broadcast(const Q_TASK* from, const payload_ref* packets, std::uint32_t count)
{
    if (count == 0)
        return;
    Q_TASK* backplane = g_engine.backplane.load(std::memory_order_acquire);
    if (backplane && backplane != from)
        pass_to_backplane(*backplane, *from, packets, count);
    Q_TASK* tasks = g_engine.tasks.load(std::memory_order_acquire);
    const std::uint16_t slots = load_relaxed(g_engine.slot_count);
    const std::uint8_t room = load_relaxed(from->room.id);
    std::uint64_t receivers = 0;
    for (std::uint16_t i = 0; i < slots; ++i) {
        Q_TASK& x = tasks[i];
        // Acquire: a slot seen active shows the room it joined before. A
        // receiver that takes nothing (failed send, closed, another room by
        // now) is passed over.
        if (&x != from && x.active.load(std::memory_order_acquire) && load_relaxed(x.room.id) == room &&
            send_packets(x, packets, count, room))
            ++receivers;
    }
    g_metrics.sent(from->id, receivers * payload_bytes(packets, count), receivers * count);
}

namespace {

enum class decoded { more_data, closed };

// How long an ending connection is read on after the hub's close frame, so
// that the client's close reply and anything still on its way are taken
// in rather than reset: closing a socket with unread data would reset the
// connection, and a reset can discard what was sent last.
constexpr std::uint32_t LINGER_MS = 1000;
constexpr std::uint32_t LINGER_STEP_MS = 250;

// After the close frame: no more sending (the client sees the end of the
// stream behind the close frame), then read whatever is left until the
// client closes too, falls silent for a step, or the time is up.
void linger_after_close(Q_TASK& t)
{
    const std::uint64_t L = load_relaxed(g_engine.packet_length);
    t.ws.tls.linger(t.recv_buf, static_cast<std::int32_t>(L - 1), LINGER_STEP_MS, LINGER_MS);
}

// The line that tells why a client was let go for sending a message the
// hub cannot hold.
void log_too_big(const Q_TASK& t)
{
    if (!t.log_connections)
        return;
    if (load_relaxed(g_engine.line_open)) {
        store_relaxed(g_engine.line_open, 0);
        out("\n");
    }
    const std::uint64_t L = load_relaxed(g_engine.packet_length);
    out(":: server_%02u  message of %llu bytes is larger than %llu bytes (-L %llu), closed with 1009\n", t.id,
        static_cast<unsigned long long>(t.ws.payload_size), static_cast<unsigned long long>(L - 1),
        static_cast<unsigned long long>(L));
}

// A decoder result that ends the connection: the close frame that says why
// goes to the client behind what is already queued for it.
void end_websocket(Q_TASK& t, std::int64_t result)
{
    std::uint16_t code = WS_CLOSE_PROTOCOL_ERROR;
    if (result == WS_ENDED)
        return;  // someone else closed it (the hub stops, an idle time-out)
    if (result == WS_CLOSE_RECEIVED)
        code = WS_CLOSE_NORMAL;
    if (result == WS_TOO_BIG) {
        code = WS_CLOSE_TOO_BIG;
        log_too_big(t);
    }
    if (send_close(t, code))
        linger_after_close(t);
}

// The idle time-out (-i): the socket's receive time-out is the idle limit,
// so a read that times out finds out whether the writer moved anything
// meanwhile. If so, the read waits on for the rest of the limit.
struct idle_watch {
    std::int64_t limit = 0;  // ms; 0: off
    bool shortened = false;  // the receive time-out is below the limit
    bool expired = false;

    // The time since the connection's last traffic (its arrival, at first)
    // already counts.
    explicit idle_watch(Q_TASK& t) : limit(idle_limit_ms())
    {
        if (!limit)
            return;
        const std::int64_t quiet = steady_ms() - t.last_traffic_ms.load(std::memory_order_relaxed);
        shortened = true;
        set_timeout(t, quiet >= limit ? 1 : limit - quiet);
    }

    void saw_traffic(Q_TASK& t)
    {
        if (!limit)
            return;
        t.last_traffic_ms.store(steady_ms(), std::memory_order_relaxed);
        if (shortened) {
            shortened = false;
            set_timeout(t, limit);
        }
    }

    // After a failed read: true when it only timed out and the connection
    // has not been idle for the whole limit, so the read is made again.
    bool waits_on(Q_TASK& t)
    {
        if (!limit || t.ws.tls.last_recv_error.load(std::memory_order_relaxed) != ws2::error_timed_out)
            return false;
        const std::int64_t quiet = steady_ms() - t.last_traffic_ms.load(std::memory_order_relaxed);
        if (quiet >= limit) {
            expired = true;
            return false;
        }
        t.ws.tls.last_recv_error.store(0, std::memory_order_relaxed);
        shortened = true;
        set_timeout(t, limit - quiet);
        return true;
    }

    static void set_timeout(Q_TASK& t, std::int64_t ms)
    {
        t.ws.tls.set_recv_timeout(static_cast<std::uint32_t>(ms));
    }
};

// An idle connection is let go with a line saying so; a WebSocket client
// is told with close 1001 (going away) behind what is queued for it.
void end_idle(Q_TASK& t)
{
    const bool websocket = load_relaxed(t.ws.upgraded) != 0;
    if (t.log_connections) {
        if (load_relaxed(g_engine.line_open)) {
            store_relaxed(g_engine.line_open, 0);
            out("\n");
        }
        out(":: server_%02u  idle for %u s, closed%s\n", t.id, g_access.idle_seconds,
            websocket ? " with 1001" : "");
    }
    if (websocket && send_close(t, WS_CLOSE_GOING_AWAY))
        linger_after_close(t);
}

// At a sender's end, what it held back goes to its WebSocket receivers on
// its own.
void release_held_back(Q_TASK& t)
{
    const std::uint8_t* rest = nullptr;
    const std::uint64_t n = t.ws.held_back.release(&rest);
    if (n == 0)
        return;
    const payload_ref packet{rest, 0, rest, n, false};
    broadcast(&t, &packet, 1);
}

// A decoded data frame joins the batch: raw and TLS receivers get all of
// its payload, WebSocket receivers whole characters of a text message (a
// character its sender's fragment cut waits for the next fragment). An
// empty frame is a message of its own; a fragment whose bytes are all held
// back gives none. True when the batch must be handed over now.
bool collect_payload(Q_TASK& t, std::uint32_t& collected, std::uint8_t* frame, std::uint8_t* payload,
                     std::uint64_t size)
{
    const q_frame_views v = t.ws.held_back.wrap_frame(t.ws.frame_opcode, t.ws.fragmented == 0, frame, payload, size);
    g_metrics.received(t.id, size);
    t.batch[collected++] = {v.data, size, v.ws_data, v.ws_length, size == 0 || v.ws_length != 0};
    return v.hand_over_now || collected == Q_TASK::BATCH_MAX;
}

// Decodes every complete frame of the `held` bytes at the start of recv_buf
// and broadcasts their payloads, several frames per hand-over. An unfinished
// frame is moved to the start of the buffer (after the payloads before it
// have been handed over, since the move overwrites them) and its length kept
// in `carried` for the next read. A ping is answered through this slot's
// own writer; a pong needs nothing. When the sender ends, what it held back
// goes out.
decoded relay_frames(Q_TASK& t, std::uint64_t held, std::uint64_t& carried)
{
    std::uint8_t* frame = t.recv_buf;
    std::uint32_t collected = 0;
    carried = 0;
    for (;;) {
        std::uint8_t* payload = nullptr;
        std::int64_t result = t.ws.decrypt(frame, held, &payload);
        if (result < 0) {
            broadcast(&t, t.batch, collected);
            release_held_back(t);
            end_websocket(t, result);
            return decoded::closed;
        }
        if (t.ws.need_more) {
            broadcast(&t, t.batch, collected);
            if (frame > t.recv_buf && held)
                std::memmove(t.recv_buf, frame, held);
            carried = held;
            return decoded::more_data;
        }
        // The payload, and its NUL, lie within the bytes held.
        const std::uint64_t span = static_cast<std::uint64_t>(result);
        const std::uint64_t in_front = static_cast<std::uint64_t>(payload - frame);
        if (in_front + t.ws.payload_size > held) {
            broadcast(&t, t.batch, collected);
            release_held_back(t);
            out("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                static_cast<unsigned long long>(span), static_cast<unsigned long long>(held));
            return decoded::closed;
        }
        const std::uint64_t size = t.ws.payload_size;
        if (t.ws.frame_opcode == WS_OP_PING) {
            broadcast(&t, t.batch, collected);
            collected = 0;
            // A ping the connection can no longer be answered on needs nothing.
            (void)send_pong(t, payload, size);
        } else if (t.ws.frame_opcode != WS_OP_PONG && collect_payload(t, collected, frame, payload, size)) {
            broadcast(&t, t.batch, collected);
            collected = 0;
        }
        if (!t.ws.more_frames) {
            broadcast(&t, t.batch, collected);
            return decoded::more_data;
        }
        std::uint8_t* next = payload + span;
        held -= static_cast<std::uint64_t>(next - frame);
        frame = next;
    }
}

// A raw or TLS sender's read: raw receivers get all of it, WebSocket
// receivers whole characters (a character the read cut waits for the
// sender's next read, as long as the read is text).
void relay_raw(Q_TASK& t, std::uint8_t* data, std::uint64_t n)
{
    const std::uint8_t* whole = nullptr;
    const std::uint64_t whole_length = t.ws.held_back.wrap(data, n, &whole);
    g_metrics.received(t.id, n);
    const payload_ref packet{data, n, whole, whole_length, false};
    broadcast(&t, &packet, 1);
}

} // namespace

std::uint32_t Q_TASK::relay_loop(std::uint64_t held)
{
    const std::uint64_t L = load_relaxed(g_engine.packet_length);
    std::uint64_t carried = 0;
    std::int64_t n = 0;
    // A frame longer than the buffer could never complete: the decoder
    // refuses it as soon as its header says so.
    ws.frame_limit = L - 1;
    ws.held_back.clear();
    // A raw sender's reads leave room in front for the character the read
    // before cut.
    const std::uint64_t front = load_relaxed(ws.upgraded) ? 0 : q_utf8_hold_t::ROOM;

    // The classification's peeks and reads ended on their time-outs; what
    // they left is no cause of any failure of the relay.
    ws.tls.last_recv_error.store(0, std::memory_order_relaxed);

    // What classification read beyond an opening request, or a TLS client's
    // first data, goes first.
    // Nothing is held back yet, so these bytes need no room in front.
    if (held && !load_relaxed(ws.upgraded)) {
        relay_raw(*this, recv_buf, held);
    } else if (held && relay_frames(*this, held, carried) == decoded::closed) {
        return 0;
    }

    idle_watch idle(*this);
    for (;;) {
        n = ws.tls.recv(recv_buf + front + carried, L - 1 - front - carried);
        if (n <= 0) {
            if (idle.waits_on(*this))
                continue;
            break;
        }
        idle.saw_traffic(*this);
        if (!load_relaxed(ws.upgraded)) {
            relay_raw(*this, recv_buf + front, static_cast<std::uint64_t>(n));
            continue;
        }
        if (relay_frames(*this, static_cast<std::uint64_t>(n) + carried, carried) == decoded::closed)
            return 0;
    }
    release_held_back(*this);
    if (idle.expired) {
        end_idle(*this);
        return 0;
    }

    // The read ended. An orderly close is not worth a message, nor any end
    // worth_a_line calls ordinary; a read this slot's writer ended by
    // dropping the connection after a failed send tells that send instead
    // (unless a sender that met it already did).
    int e = WSAGetLastError();
    if (e == 0)
        e = ws.tls.last_recv_error.load(std::memory_order_relaxed);
    if (n == 0 || !worth_a_line(failed_call::read, state(), e)) {
        tell_failed_send(*this);
        return 0;
    }
    const std::int32_t ssl_error = ws.tls.last_ssl_error.load(std::memory_order_relaxed);
    if (e == 0 && ssl_error == 0)
        return 0;
    if (!claim_failure_report(*this))
        return static_cast<std::uint32_t>(e);
    if (e != 0) {
        out("\n!! recv(%u)\n", id);
        report_error(static_cast<std::uint32_t>(e), "");
        return static_cast<std::uint32_t>(e);
    }
    out("\n!! recv(%u)  TLS error %i\n", id, ssl_error);
    return 0;
}
