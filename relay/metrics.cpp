/*
 * Holds the process-wide counters and writes them out as Prometheus text. Code anywhere in the hub
 * bumps g_metrics through the small Q_METRICS methods, each a relaxed atomic add. render reads
 * every counter with relaxed loads and passes the lines to text_out, which appends formatted
 * pieces to the caller's fixed buffer and stops at the first piece that does not fit. Nothing is
 * allocated and no lock is taken.
 */
#include "relay/metrics.h"

#include "shell/console.h"
#include "support/version.h"

#include <cstdarg>
#include <cstdio>

Q_METRICS g_metrics;

namespace {

// Each label array is indexed by its enum, so its order must follow kind, refusal and
// opening_refusal.
constexpr const char* KIND_LABELS[Q_METRICS::KIND_COUNT] = {"raw", "tls", "ws", "wss"};
constexpr const char* REFUSAL_LABELS[Q_METRICS::REFUSAL_COUNT] = {"address_not_allowed", "per_address_limit"};
constexpr const char* OPENING_LABELS[Q_METRICS::OPENING_REFUSAL_COUNT] = {"403", "408", "431"};

// One relaxed load: the value is exact, but not ordered against the other counters.
std::uint64_t value(const Q_METRICS::count& c) { return c.load(std::memory_order_relaxed); }

// Text appended to a fixed buffer; once a piece does not fit, nothing more
// is written and the whole counts as failed.
struct text_out {
    char* out;
    std::uint64_t size;
    std::uint64_t used = 0;
    bool fits = true;

    void put(const char* format, ...) RELAYHUB_PRINTF_FORMAT(2, 3)
    {
        if (!fits)
            return;
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the whole piece needs; a length equal to or beyond the room
        // left means the piece was cut, since the zero needs a byte too.
        const int n = std::vsnprintf(out + used, size - used, format, args);
        va_end(args);
        if (n < 0 || static_cast<std::uint64_t>(n) >= size - used) {
            // used stays where the last whole piece ended, and every later put returns at once.
            fits = false;
            return;
        }
        used += static_cast<std::uint64_t>(n);
    }

    void family(const char* name, const char* type, const char* help)
    {
        // The HELP line, then the TYPE line, of one metric family.
        put("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }

    void sample(const char* name, std::uint64_t v) { put("%s %llu\n", name, static_cast<unsigned long long>(v)); }

    void sample(const char* name, const char* label, const char* label_value, std::uint64_t v)
    {
        put("%s{%s=\"%s\"} %llu\n", name, label, label_value, static_cast<unsigned long long>(v));
    }
};

} // namespace

void Q_METRICS::opened(kind k)
{
    add(accepted[k], 1);
    add(open[k], 1);
}

void Q_METRICS::closed(kind k)
{
    // Only open goes down; accepted keeps every connection ever opened.
    open[k].fetch_sub(1, std::memory_order_relaxed);
}

void Q_METRICS::http_answered(std::uint16_t status, bool cut_off)
{
    std::uint32_t i = 0;
    // The loop stops at the last index, the "other" slot: 404 lands in http_answers[3], and 500 in
    // http_answers[5].
    while (i < HTTP_STATUS_COUNT - 1 && HTTP_STATUSES[i] != status)
        ++i;
    add(http_answers[i], 1);
    // A cut-off answer has already been counted by its status above, and is counted here as well.
    if (cut_off)
        add(http_cut_off, 1);
}

void Q_METRICS::received(std::uint32_t slot, std::uint64_t bytes)
{
    // A slot out of range counts nowhere.
    if (slot >= SLOT_COUNT)
        return;
    add(slots[slot].received_bytes, bytes);
    add(slots[slot].received_messages, 1);
}

void Q_METRICS::sent(std::uint32_t slot, std::uint64_t bytes, std::uint64_t messages)
{
    // A send of no messages counts nothing, not even its bytes.
    if (slot >= SLOT_COUNT || messages == 0)
        return;
    add(slots[slot].sent_bytes, bytes);
    add(slots[slot].sent_messages, messages);
}

std::uint64_t Q_METRICS::render(char* out, std::uint64_t size, std::uint32_t slots_in_use,
                                std::uint32_t slots_max) const
{
    // A null or empty buffer gets nothing, and 0 comes back.
    if (!out || size == 0)
        return 0;
    // text_out starts with used 0 and fits true; every line below goes through it.
    text_out t{out, size};

    t.family("relayhub_build_info", "gauge", "The release of relayhub this process runs.");
    // The version is a label and the sample is always 1.
    t.put("relayhub_build_info{version=\"%s\"} 1\n", RELAYHUB_VERSION);

    t.family("relayhub_slots", "gauge", "Connection slots the hub serves at once (-c).");
    t.sample("relayhub_slots", slots_max);
    t.family("relayhub_slots_in_use", "gauge", "Slots that hold a connection now, told apart or not.");
    t.sample("relayhub_slots_in_use", slots_in_use);

    t.family("relayhub_connections_accepted_total", "counter", "Connections that relayed, by kind.");
    for (std::uint32_t k = 0; k < KIND_COUNT; ++k)
        t.sample("relayhub_connections_accepted_total", "kind", KIND_LABELS[k], value(accepted[k]));
    t.family("relayhub_connections_open", "gauge", "Connections relaying now, by kind.");
    for (std::uint32_t k = 0; k < KIND_COUNT; ++k)
        t.sample("relayhub_connections_open", "kind", KIND_LABELS[k], value(open[k]));

    t.family("relayhub_refused_total", "counter", "Connections closed at accept, by reason.");
    for (std::uint32_t r = 0; r < REFUSAL_COUNT; ++r)
        t.sample("relayhub_refused_total", "reason", REFUSAL_LABELS[r], value(refused[r]));
    t.family("relayhub_opening_refused_total", "counter",
             "Opening requests answered with an error and closed, by status.");
    for (std::uint32_t r = 0; r < OPENING_REFUSAL_COUNT; ++r)
        t.sample("relayhub_opening_refused_total", "code", OPENING_LABELS[r], value(opening_refused[r]));

    t.family("relayhub_http_responses_total", "counter", "Plain HTTP requests answered, by status.");
    for (std::uint32_t i = 0; i < HTTP_STATUS_COUNT; ++i) {
        char code[8];
        // Statuses become labels such as "404", and the last index "other"; eight bytes hold
        // either with its zero.
        if (i < HTTP_STATUS_COUNT - 1)
            std::snprintf(code, sizeof(code), "%u", static_cast<unsigned>(HTTP_STATUSES[i]));
        else
            std::snprintf(code, sizeof(code), "other");
        t.sample("relayhub_http_responses_total", "code", code, value(http_answers[i]));
    }
    t.family("relayhub_http_cut_off_total", "counter", "HTTP answers cut off at their deadline.");
    t.sample("relayhub_http_cut_off_total", value(http_cut_off));

    // The slots are summed here, so no sample has a per-slot label: sums[0] to sums[3] are
    // received bytes, received messages, sent bytes and sent messages.
    std::uint64_t sums[4] = {};
    for (const slot_counts& s : slots) {
        sums[0] += value(s.received_bytes);
        sums[1] += value(s.received_messages);
        sums[2] += value(s.sent_bytes);
        sums[3] += value(s.sent_messages);
    }
    t.family("relayhub_received_bytes_total", "counter", "Payload bytes the clients sent.");
    t.sample("relayhub_received_bytes_total", sums[0]);
    t.family("relayhub_received_messages_total", "counter", "Payloads the clients sent: messages or raw reads.");
    t.sample("relayhub_received_messages_total", sums[1]);
    t.family("relayhub_sent_bytes_total", "counter", "Payload bytes handed to receiving clients.");
    t.sample("relayhub_sent_bytes_total", sums[2]);
    t.family("relayhub_sent_messages_total", "counter", "Payloads handed to receiving clients, one per receiver.");
    t.sample("relayhub_sent_messages_total", sums[3]);

    t.family("relayhub_stalled_receivers_total", "counter", "Receivers let go because they stopped reading.");
    t.sample("relayhub_stalled_receivers_total", value(stalled_let_go));

    // Backplane families appear only while enabled is set; state is printed as its raw number.
    if (backplane.enabled.load(std::memory_order_relaxed)) {
        t.family("relayhub_backplane_state", "gauge", "The backplane connection: 0 down, 1 connecting, 2 up.");
        t.sample("relayhub_backplane_state", backplane.state.load(std::memory_order_relaxed));
        t.family("relayhub_backplane_received_messages_total", "counter", "Messages taken from the backplane.");
        t.sample("relayhub_backplane_received_messages_total", value(backplane.received_messages));
        t.family("relayhub_backplane_sent_messages_total", "counter", "Messages published to the backplane.");
        t.sample("relayhub_backplane_sent_messages_total", value(backplane.sent_messages));
        t.family("relayhub_backplane_dropped_messages_total", "counter",
                 "Backplane messages dropped because the hub fell behind.");
        t.sample("relayhub_backplane_dropped_messages_total", value(backplane.dropped_messages));
        t.family("relayhub_backplane_lost_connections_total", "counter", "Times the backplane connection was lost.");
        t.sample("relayhub_backplane_lost_connections_total", value(backplane.lost_connections));
        t.family("relayhub_backplane_lost_messages_total", "counter",
                 "Messages missing from another hub's sequence numbers.");
        t.sample("relayhub_backplane_lost_messages_total", value(backplane.lost_messages));
        t.family("relayhub_backplane_malformed_messages_total", "counter",
                 "Backplane messages dropped for malformed headers.");
        t.sample("relayhub_backplane_malformed_messages_total", value(backplane.malformed_messages));
    }
    if (!t.fits) {
        // The buffer then reads as an empty string instead of a cut-off text.
        out[0] = 0;
        return 0;
    }
    // used leaves out the terminating zero that vsnprintf wrote after the last piece.
    return t.used;
}
