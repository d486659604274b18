/*
 * Joins this hub to the other hubs of its relay through a broker, with one writer thread and one
 * reader thread on the slot. Local readers hand packets to pass_to_backplane, which writes them as
 * records into the slot's current half; the writer walks each hand-over with next_record and
 * publishes every record, then sets buffer_free. The reader takes each broker message, sorts it by
 * subject, checks headers, sequences and hub presence, and broadcasts packets to the local clients
 * with the slot as their sender. start lays out the pool as two halves and then the reader's view
 * buffer, and publishes the slot in g_engine last; stop undoes this in reverse.
 */
#include "relay/backplane.h"

#include "relay/broadcast.h"
#include "relay/engine_state.h"
#include "relay/metrics.h"
#include "relay/q_access.h"
#include "relay/writer.h"
#include "shell/console.h"
#include "websocket/q_utf8_hold.h"

#include <cstring>

namespace {

constexpr std::uint64_t BUFFER_ALIGN = 4096;

std::uint64_t aligned(std::uint64_t n)
{
    // Rounds up to a whole multiple of 4096: 5000 gives 8192, while 4096 stays 4096.
    return (n + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN;
}

// A half holds the record of the largest packet a local reader makes (at
// most L - 1 bytes).
std::uint64_t half_bytes(std::uint64_t L)
{
    // With L = 65536: 65536 + 64 = 65600, which rounds up to 69632.
    return aligned(L + BACKPLANE_RECORD_ROOM);
}

std::uint64_t view_bytes(std::uint64_t L)
{
    // The CUT_MAX spare bytes sit in front of the payload, where rebuild_views and receiving_views
    // write the WebSocket view's front bytes.
    return aligned(L + CUT_MAX);
}

// Before a line of the backplane's own: a SYN line waiting for its kind is
// ended first.
void end_open_line()
{
    // Clears the flag and ends the line in one step, so that when two threads race only one of
    // them writes the newline.
    if (g_engine.line_open.exchange(0, std::memory_order_relaxed))
        out("\n");
}

void set_metrics_state(std::uint8_t s)
{
    g_metrics.backplane.state.store(s, std::memory_order_relaxed);
}

constexpr std::uint8_t METRICS_DOWN = 0;
constexpr std::uint8_t METRICS_CONNECTING = 1;
constexpr std::uint8_t METRICS_UP = 2;

// ---- The broker's word, on the library's threads ----------------------------

void on_status(void* context, broker_status s, std::uint64_t max_payload)
{
    Q_BACKPLANE& b = *static_cast<Q_BACKPLANE*>(context);
    // Once stop has begun, status changes from the closing broker print nothing.
    if (load_relaxed(b.stopping))
        return;
    switch (s) {
    case broker_status::connecting:
        break;
    case broker_status::connected:
        set_metrics_state(METRICS_UP);
        end_open_line();
        out(":: backplane  connected to the broker: relay %s, hub %016llx\n", b.relay_name,
            static_cast<unsigned long long>(b.hub_id));
        break;
    case broker_status::disconnected:
        set_metrics_state(METRICS_CONNECTING);
        Q_METRICS::add(g_metrics.backplane.lost_connections, 1);
        // Saves the count at the moment of loss, so the reconnected line reports only the packets
        // that went unsent during this outage.
        b.unsent_at_loss.store(load_relaxed(b.unsent), std::memory_order_relaxed);
        end_open_line();
        out(":: backplane  broker lost: relaying locally, reconnecting\n");
        break;
    case broker_status::reconnected:
        set_metrics_state(METRICS_UP);
        end_open_line();
        out(":: backplane  broker back: %llu packets could not be sent meanwhile\n",
            static_cast<unsigned long long>(load_relaxed(b.unsent) - load_relaxed(b.unsent_at_loss)));
        break;
    case broker_status::closed:
        set_metrics_state(METRICS_DOWN);
        end_open_line();
        out(":: backplane  the broker closed the connection (%s): serving alone\n",
            b.broker.last_error[0] ? b.broker.last_error : "no reason given");
        break;
    }
    // Checked on every status the library reports with a nonzero limit. The limit shown for
    // packets is max_payload less the header room, and it drops to 0 when the headers alone would
    // fill it.
    if (max_payload && max_payload < b.packet_length + PACKET_HEADERS_MAX) {
        end_open_line();
        out(":: backplane  the broker takes messages of at most %llu bytes: packets longer than %llu bytes "
            "are not sent to the other hubs\n",
            static_cast<unsigned long long>(max_payload),
            static_cast<unsigned long long>(max_payload > PACKET_HEADERS_MAX ? max_payload - PACKET_HEADERS_MAX : 0));
    }
}

// ---- The writer: publishing -----------------------------------------------------

void publish_record(Q_BACKPLANE& b, backplane_record& r, const std::uint8_t* payload)
{
    publish_result result = publish_result::not_sent;
    if (r.what == backplane_record::kind::packet) {
        // Only the writer thread runs this code, so data_seq and hello_seq need no atomics, and
        // the sequence numbers count up in the order of publication.
        r.headers.hub = b.hub_id;
        r.headers.seq = ++b.data_seq;
        packet_header_text text;
        text.format(r.headers);
        result = b.broker.publish(record_subject(b, r), text.list, text.count, payload, r.length);
    } else {
        hello_message m;
        m.hub = b.hub_id;
        m.seq = ++b.hello_seq;
        m.kind = r.hello;
        m.packet_length = b.packet_length;
        hello_header_text text;
        text.format(m);
        result = b.broker.publish(record_subject(b, r), text.list, text.count, nullptr, 0);
    }
    // Hello messages count toward neither sent nor unsent; only packets reach the metrics.
    if (r.what != backplane_record::kind::packet)
        return;
    if (result == publish_result::sent)
        Q_METRICS::add(g_metrics.backplane.sent_messages, 1);
    else
        b.unsent.fetch_add(1, std::memory_order_relaxed);
}

// Each record of one hand-over, in the order the senders made them.
void publish_records(Q_BACKPLANE& b, const std::uint8_t* p, std::uint64_t n)
{
    std::uint64_t at = 0;
    backplane_record r;
    const std::uint8_t* payload = nullptr;
    // Stops at the end of the hand-over, or at the first record that is cut short; nothing after
    // that record is published.
    while (next_record(p, n, at, r, payload))
        publish_record(b, r, payload);
}

std::uint32_t backplane_writer(void* self)
{
    Q_BACKPLANE& b = *static_cast<Q_BACKPLANE*>(self);
    Q_TASK& t = b.slot;
    // stop releases data_ready, which makes the wait return nonzero or the event invalid, and
    // either one ends the loop.
    while (t.data_ready.is_valid()) {
        const std::uint32_t w = t.data_ready.wait_status();
        if (w != 0 || !t.data_ready.is_valid())
            break;
        publish_records(b, t.p_send, t.size_send);
        // Handing buffer_free back lets the next hand-over start after this one is fully
        // published.
        if (t.buffer_free.is_valid())
            t.buffer_free.set();
    }
    return 0;
}

// ---- Records into the half ------------------------------------------------------

// Appends one record and its payload at `used`; false when the half has no
// room left for it.
bool append_record(Q_TASK& bp, std::uint64_t& used, const backplane_record& r, const std::uint8_t* payload)
{
    const std::uint64_t need = sizeof r + r.length;
    // used never exceeds half_size, so this subtraction cannot wrap. For example, with half 69632
    // and used 69000, a record of 64 + 700 bytes needs 764, more than 632, and is refused.
    if (need > bp.half_size - used)
        return false;
    std::memcpy(bp.send_fill + used, &r, sizeof r);
    if (r.length)
        std::memcpy(bp.send_fill + used + sizeof r, payload, r.length);
    used += need;
    return true;
}

// A presence message goes out through the writer like a packet, so one
// thread publishes.
void hand_over_hello(Q_BACKPLANE& b, hello_kind k)
{
    // When the hand-over is not taken, this presence message is dropped, not queued.
    if (hand_over_begin(b.slot) != hand_over_outcome::taken)
        return;
    backplane_record r;
    r.what = backplane_record::kind::hello;
    r.hello = k;
    std::uint64_t used = 0;
    // A presence message has no payload; the pointer is never read.
    static constexpr std::uint8_t no_payload[1] = {};
    if (!append_record(b.slot, used, r, no_payload)) {
        hand_over_cancel(b.slot);
        return;
    }
    // Only the writer publishes, whether the message is a hello or a packet, so the sequence
    // counters stay single-threaded.
    hand_over_pass(b.slot, b.slot.send_fill, used);
}

// ---- The reader: what the broker delivers -------------------------------------

void tell_malformed(Q_BACKPLANE& b, std::int64_t now)
{
    // Every malformed message is counted, but the line is printed only as often as the limiter
    // allows.
    ++b.malformed;
    Q_METRICS::add(g_metrics.backplane.malformed_messages, 1);
    if (!b.malformed_lines.allow(now))
        return;
    // A line that was held back earlier is flagged, so the total given covers the silent drops as
    // well.
    const std::uint64_t held = b.malformed_lines.take_held_back();
    end_open_line();
    out(":: backplane  a message with malformed headers dropped (%llu so far%s)\n",
        static_cast<unsigned long long>(b.malformed), held ? ", lines held back" : "");
}

void tell_loss(Q_BACKPLANE& b, std::uint64_t hub, std::uint64_t n, std::int64_t now)
{
    b.lost += n;
    Q_METRICS::add(g_metrics.backplane.lost_messages, n);
    if (!b.loss_lines.allow(now))
        return;
    end_open_line();
    out(":: backplane  hub %016llx: %llu messages lost on the way (%llu so far)\n",
        static_cast<unsigned long long>(hub), static_cast<unsigned long long>(n),
        static_cast<unsigned long long>(b.lost));
}

// The payload with the bytes of its WebSocket view in front, in the
// reader's own buffer; false when it does not fit.
bool rebuild_views(Q_BACKPLANE& b, const packet_headers& h, const broker_message& m, payload_ref& out)
{
    // view_size is at least CUT_MAX because view_bytes adds it, so this subtraction cannot wrap.
    if (m.length > b.view_size - CUT_MAX)
        return false;
    std::uint8_t* payload = b.view_buf + CUT_MAX;
    if (m.length)
        std::memcpy(payload, m.data, m.length);
    return receiving_views(h, payload, m.length, out);
}

// A message longer than the reader's buffer (from a hub with a larger -L)
// whose WebSocket view has bytes in front or a cut: delivered in pieces the
// way a long raw read is, each through a hold-back that starts with the
// front bytes, so WebSocket receivers still get whole characters. The cut
// bytes come in front of the next message from that hub.
void deliver_in_pieces(Q_BACKPLANE& b, const packet_headers& h, const broker_message& m)
{
    q_utf8_hold_t hold;
    std::memcpy(hold.held, h.front, h.front_length);
    hold.count = h.front_length;
    // Every piece is copied ROOM bytes into the buffer, which leaves space for wrap to put the
    // held bytes in front of it. With a piece size of 4, a 10-byte message goes out as pieces of
    // 4, 4 and 2.
    const std::uint64_t piece = b.view_size - q_utf8_hold_t::ROOM;
    std::uint8_t* at = b.view_buf + q_utf8_hold_t::ROOM;
    for (std::uint64_t done = 0; done < m.length;) {
        const std::uint64_t n = m.length - done < piece ? m.length - done : piece;
        std::memcpy(at, m.data + done, n);
        done += n;
        const std::uint8_t* whole = nullptr;
        std::uint64_t whole_length = hold.wrap(at, n, &whole);
        // The last piece leaves the sender's cut off, held or not.
        if (done == m.length && h.cut && hold.count == 0)
            whole_length = whole_length >= h.cut ? whole_length - h.cut : 0;
        const payload_ref packet{at, n, whole, whole_length, false};
        broadcast(&b.slot, &packet, 1);
    }
    const std::uint8_t* rest = nullptr;
    const std::uint64_t left = hold.release(&rest);
    // Bytes still held at the end go out with an empty raw view, but only when the sender made no
    // cut.
    if (left && !h.cut) {
        const payload_ref packet{rest, 0, rest, left, false};
        broadcast(&b.slot, &packet, 1);
    }
}

void take_packet(Q_BACKPLANE& b, const broker_message& m, std::int64_t now)
{
    const packet_header_values v{b.broker.header(m, HEADER_HUB), b.broker.header(m, HEADER_SEQ),
                                 b.broker.header(m, HEADER_CONN), b.broker.header(m, HEADER_FRONT),
                                 b.broker.header(m, HEADER_CUT)};
    packet_headers h;
    // Both views start as the bare payload; a foreign message is broadcast as it stands.
    payload_ref packet{m.data, m.length, m.data, m.length, true};
    switch (parse_packet_headers(v, h)) {
    case wire_result::malformed:
        tell_malformed(b, now);
        return;
    case wire_result::foreign:
        // A plain client's message: one packet for every client, an empty
        // one an empty message for the WebSocket clients.
        break;
    case wire_result::ours: {
        if (h.hub == b.hub_id)
            return;  // this hub's own publication: never delivered here
        // Sequences are tracked per hub and subject, so a jump in seq is reported as that many
        // lost messages.
        const sequence_tracker::outcome o = b.sequences.observe(h.hub, m.subject, m.subject_length, h.seq);
        if (o.what == sequence_tracker::order::gap)
            tell_loss(b, h.hub, o.lost, now);
        // A message too large for the view buffer cannot be rebuilt in one piece, so it goes out
        // in pieces and is counted here because this path returns early.
        if ((h.front_length || h.cut) && m.length > b.view_size - CUT_MAX) {
            Q_METRICS::add(g_metrics.backplane.received_messages, 1);
            deliver_in_pieces(b, h, m);
            return;
        }
        // The size has already been checked above, so a false result here means receiving_views
        // rejected the headers.
        if ((h.front_length || h.cut) && !rebuild_views(b, h, m, packet)) {
            tell_malformed(b, now);
            return;
        }
        // With neither front bytes nor a cut, the payload already is one whole WebSocket message.
        if (!h.front_length && !h.cut)
            packet.ws_message = true;
        break;
    }
    }
    Q_METRICS::add(g_metrics.backplane.received_messages, 1);
    broadcast(&b.slot, &packet, 1);
}

void take_hello(Q_BACKPLANE& b, const broker_message& m, std::int64_t now)
{
    const hello_header_values v{b.broker.header(m, HEADER_HUB), b.broker.header(m, HEADER_SEQ),
                                b.broker.header(m, HEADER_HELLO), b.broker.header(m, HEADER_LENGTH)};
    hello_message hello;
    if (!parse_hello(v, m.length, hello)) {
        tell_malformed(b, now);
        return;
    }
    const hub_table::outcome o = b.hubs.hear(hello, now);
    // A hub the table dropped in order to take this one in loses its sequence state as well.
    if (o.forgotten)
        b.sequences.forget(o.forgotten);
    if (o.what == hub_table::heard::left)
        b.sequences.forget(hello.hub);
    // A newcomer hears of the hubs already there at once, not at their
    // next sign of life; forged arrivals get few answers.
    if (hello.kind == hello_kind::arrive && o.what == hub_table::heard::arrived && b.answers.allow(now))
        hand_over_hello(b, hello_kind::alive);
    // Lines are printed only for changes: an arrival, a departure, or a different -L.
    const bool told = o.what == hub_table::heard::arrived || o.what == hub_table::heard::left || o.length_differs;
    if (!told || !b.hub_lines.allow(now))
        return;
    const auto id = static_cast<unsigned long long>(hello.hub);
    end_open_line();
    if (o.what == hub_table::heard::arrived)
        out(":: backplane  hub %016llx is there (%u other hubs)\n", id, b.hubs.count);
    if (o.what == hub_table::heard::left)
        out(":: backplane  hub %016llx left (%u other hubs)\n", id, b.hubs.count);
    if (o.length_differs)
        out(":: backplane  hub %016llx has -L %llu, this hub %llu: its longer packets reach WebSocket clients "
            "in several messages\n",
            id, static_cast<unsigned long long>(hello.packet_length),
            static_cast<unsigned long long>(b.packet_length));
}

void take_message(Q_BACKPLANE& b, const broker_message& m, std::int64_t now)
{
    std::uint8_t path[ROOM_PATH_MAX];
    std::uint32_t path_n = 0;
    // Only the data and hubs subjects are acted on; room and unknown subjects are released
    // untouched.
    switch (b.subjects.classify(m.subject, m.subject_length, path, path_n)) {
    case subject_kind::data:
        take_packet(b, m, now);
        break;
    case subject_kind::hubs:
        take_hello(b, m, now);
        break;
    case subject_kind::room:
    case subject_kind::unknown:
        break;
    }
}

// What the reader looks after between messages, every LOOK_AFTER_MS at
// most (not for each message): the queue's drops, the sign of life, the
// hubs unheard too long.
void look_after(Q_BACKPLANE& b, std::int64_t now)
{
    // Runs at most every 100 ms, even when messages arrive faster than that.
    if (now - b.looked_after_ms < Q_BACKPLANE::LOOK_AFTER_MS)
        return;
    b.looked_after_ms = now;
    const std::uint64_t dropped = b.broker.dropped();
    // Metrics take every drop at once, while dropped_told moves only when a line is printed. Drops
    // behind a suppressed line are therefore added into the next line that prints.
    if (dropped > b.dropped_counted) {
        Q_METRICS::add(g_metrics.backplane.dropped_messages, dropped - b.dropped_counted);
        b.dropped_counted = dropped;
    }
    if (dropped > b.dropped_told) {
        if (b.drop_lines.allow(now)) {
            end_open_line();
            out(":: backplane  %llu messages from the broker dropped: this hub's receivers fell behind "
                "(%llu so far)\n",
                static_cast<unsigned long long>(dropped - b.dropped_told), static_cast<unsigned long long>(dropped));
            b.dropped_told = dropped;
        }
    }
    if (now - b.alive_sent_ms >= ALIVE_INTERVAL_MS) {
        b.alive_sent_ms = now;
        hand_over_hello(b, hello_kind::alive);
    }
    std::uint64_t gone[8];
    const std::uint32_t n = b.hubs.sweep(now, gone, 8);
    // i < 8 also guards the array in case sweep ever reports more hubs than fit.
    for (std::uint32_t i = 0; i < n && i < 8; ++i) {
        b.sequences.forget(gone[i]);
        if (!b.hub_lines.allow(now))
            continue;
        end_open_line();
        out(":: backplane  hub %016llx is gone: unheard for %lld s\n", static_cast<unsigned long long>(gone[i]),
            static_cast<long long>(GONE_AFTER_MS / 1000));
    }
}

std::uint32_t backplane_reader(void* self)
{
    Q_BACKPLANE& b = *static_cast<Q_BACKPLANE*>(self);
    // The arrival goes out first, and the alive timer starts now, so the first routine sign of
    // life follows a full interval later.
    hand_over_hello(b, hello_kind::arrive);
    b.alive_sent_ms = steady_ms();
    while (!load_relaxed(b.stopping)) {
        broker_message m;
        const next_result r = b.broker.next_message(m, Q_BACKPLANE::POLL_MS);
        const std::int64_t now = steady_ms();
        if (r == next_result::message) {
            take_message(b, m, now);
            // Each message is given back to the library once it has been handled.
            b.broker.release(m);
        } else if (r == next_result::closed) {
            // Closed for good by the broker's refusal: wait for the stop.
            (void)b.slot.start_r.wait_status(Q_BACKPLANE::POLL_MS);
        }
        // Runs on every pass, timeouts included, so the timers and drop counts advance even when
        // the broker is quiet.
        look_after(b, now);
    }
    return 0;
}

const char* connect_failure_text(connect_result r)
{
    switch (r) {
    case connect_result::bad_ca: return "the broker's CA";
    case connect_result::bad_cert: return "the client certificate";
    case connect_result::bad_creds: return "the credentials file";
    case connect_result::bad_secret: return "the secret file";
    case connect_result::not_built: return "no broker engine";
    default: return "the broker refused";
    }
}

void warn_plain_servers(const broker_servers& servers)
{
    // Prints one line for each configured server that needs the plaintext warning.
    for (std::uint32_t i = 0; i < servers.count; ++i) {
        if (!needs_plaintext_warning(servers.list[i]))
            continue;
        end_open_line();
        out(":: backplane  nats://%s:%u is not on this machine: the relay's packets and the credentials cross "
            "the network unencrypted (tls:// encrypts them); servers the cluster announces are not used\n",
            servers.list[i].host, servers.list[i].port);
    }
}

} // namespace

std::uint64_t Q_BACKPLANE::buffer_bytes(std::uint64_t L)
{
    // Matches the layout start builds: two halves first, then the view buffer.
    return 2 * half_bytes(L) + view_bytes(L);
}

bool next_record(const std::uint8_t* p, std::uint64_t n, std::uint64_t& at, backplane_record& r,
                 const std::uint8_t*& payload)
{
    // at is tested first, so n - at cannot wrap. With n = 100, at = 40 and a 64-byte header, only
    // 60 bytes remain, which is too few.
    if (at > n || n - at < sizeof r)
        return false;
    std::memcpy(&r, p + at, sizeof r);
    // A record whose payload would run past n ends the walk instead of reading beyond the
    // hand-over.
    if (r.length > n - at - sizeof r)
        return false;
    payload = p + at + sizeof r;
    at += sizeof r + r.length;
    return true;
}

const char* record_subject(const Q_BACKPLANE& b, const backplane_record& r)
{
    // Hello records go to the hubs subject, and every other record goes to the data subject.
    return r.what == backplane_record::kind::hello ? b.subjects.hubs : b.subjects.data;
}

bool Q_BACKPLANE::start(const broker_servers& servers, const char* name, std::uint8_t* buffers, std::uint64_t L,
                        std::uint64_t stack)
{
    if (servers.count == 0 || !buffers || !subjects.set(name))
        return false;
    std::memcpy(relay_name, name, std::strlen(name) + 1);
    hub_id = draw_hub_id();
    packet_length = L;
    hubs.reset(hub_id, L);
    slot.half_size = half_bytes(L);
    // The first half begins at the start of the pool, and the view buffer follows the two halves.
    slot.send_base = buffers;
    slot.send_fill = buffers;
    slot.fill_second = 0;
    view_buf = buffers + 2 * slot.half_size;
    view_size = view_bytes(L);
    slot.relays_without_socket = 1;
    store_relaxed(stopping, 0);
    g_metrics.backplane.enabled.store(1, std::memory_order_relaxed);
    set_metrics_state(METRICS_CONNECTING);
    warn_plain_servers(servers);

    broker_config bc;
    bc.servers = &servers;
    bc.client_name = "relayhub";
    bc.subject = subjects.all;
    bc.callbacks.status = on_status;
    // Drops are counted and told by the reader, which polls dropped().
    bc.callbacks.context = this;
    const connect_result r = broker.connect(bc);
    // A connection still in progress counts as joined: the library goes on trying, and on_status
    // reports when it succeeds.
    if (r != connect_result::connected && r != connect_result::connecting) {
        set_metrics_state(METRICS_DOWN);
        end_open_line();
        out(":: backplane  not joined, %s: %s; serving alone\n", connect_failure_text(r), broker.last_error);
        return false;
    }
    if (r == connect_result::connected) {
        set_metrics_state(METRICS_UP);
        end_open_line();
        out(":: backplane  connected to the broker: relay %s, hub %016llx\n", relay_name,
            static_cast<unsigned long long>(hub_id));
    } else {
        end_open_line();
        out(":: backplane  no broker reached yet: serving locally, joining relay %s once it answers\n", relay_name);
    }

    store_relaxed(slot.write, 1);
    store_relaxed(slot.running, 1);
    // The release store comes after the slot fields are set and before the threads start.
    slot.active.store(1, std::memory_order_release);
    slot.start_r.create(false);
    if (slot.thread_w.start(backplane_writer, this, stack) != 0 ||
        slot.thread_r.start(backplane_reader, this, stack) != 0) {
        end_open_line();
        out(":: backplane  its threads did not start: serving alone\n");
        // stop(0) joins any thread that did start, and it sends no goodbye because running is
        // still 0.
        stop(0);
        return false;
    }
    store_relaxed(running, 1);
    // This is published last, with release, so a local reader that finds the slot also sees it
    // fully set up.
    g_engine.backplane.store(&slot, std::memory_order_release);
    return true;
}

void Q_BACKPLANE::stop(std::uint32_t flush_ms)
{
    // A second call returns here once a previous stop has finished; it also covers the
    // destructor's call after a failed start.
    if (stopping.exchange(1, std::memory_order_relaxed) && !load_relaxed(running))
        return;
    // No new packets; the one in flight, if any, is published first.
    g_engine.backplane.store(nullptr, std::memory_order_release);
    // The goodbye is queued before the writer drains, so it goes out with the flush, and only if
    // flush_ms allows time for it.
    if (load_relaxed(running) && flush_ms)
        hand_over_hello(*this, hello_kind::leave);
    slot.active.store(0, std::memory_order_release);
    if (slot.thread_w.is_created())
        wait_until_writer_idle(slot);
    broker.close(flush_ms);
    slot.start_r.release();
    // Releasing the events wakes any thread still waiting on them, so the joins below can finish.
    slot.data_ready.release();
    slot.buffer_free.release();
    if (slot.thread_r.is_created()) {
        slot.thread_r.join();
        slot.thread_r.release();
    }
    if (slot.thread_w.is_created()) {
        slot.thread_w.join();
        slot.thread_w.release();
    }
    store_relaxed(slot.running, 0);
    store_relaxed(slot.write, 0);
    store_relaxed(running, 0);
    if (g_metrics.backplane.enabled.load(std::memory_order_relaxed))
        set_metrics_state(METRICS_DOWN);
}

void pass_to_backplane(Q_TASK& bp, const Q_TASK& from, const payload_ref* packets, std::uint32_t count)
{
    std::uint32_t i = 0;
    // Each round fills one half and passes it on; packets that do not fit begin the next round.
    while (i < count) {
        if (hand_over_begin(bp) != hand_over_outcome::taken)
            return;
        std::uint64_t used = 0;
        for (; i < count; ++i) {
            backplane_record r;
            // A packet whose views do not relate as a sender's hold-back
            // makes them cannot be described; and one with nothing for
            // anyone is nothing to publish.
            if (!describe_packet(packets[i], 0, 0, from.id, r.headers))
                continue;
            r.length = packets[i].length;
            // A packet too large for an empty half could never be sent, so it is skipped instead
            // of looping forever.
            if (sizeof r + r.length > bp.half_size)
                continue;
            if (!append_record(bp, used, r, packets[i].data))
                break;
        }
        // used stays 0 only when every remaining packet was skipped, and then the hand-over is
        // given back unused.
        if (used == 0) {
            hand_over_cancel(bp);
            return;
        }
        hand_over_pass(bp, bp.send_fill, used);
    }
}
