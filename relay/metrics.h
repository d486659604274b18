// Q_METRICS: what the hub has done since it started, counted where it
// happens and read by /metrics in the Prometheus text format.
//
// Every count is a std::atomic<std::uint64_t> changed with relaxed order:
// no lock and no allocation anywhere. The counts of the relay's data path
// (bytes and messages) are kept per slot, each slot's on a cache line of
// its own, so the slots never contend for one line; the renderer adds them
// up. A reading taken while the hub runs is a sum of relaxed loads: each
// count is exact, the counts are not one instant.
#pragma once

#include <atomic>
#include <cstdint>

struct Q_METRICS {
    // Connection kinds, in the order the connection line names them.
    enum kind : std::uint8_t { RAW, TLS, WS, WSS, KIND_COUNT };
    // Why a connection was closed at accept.
    enum refusal : std::uint8_t { ADDRESS_NOT_ALLOWED, PER_ADDRESS_LIMIT, REFUSAL_COUNT };
    // The refusals of an opening request.
    enum opening_refusal : std::uint8_t { OPENING_403, OPENING_408, OPENING_431, OPENING_REFUSAL_COUNT };

    static constexpr std::uint32_t SLOT_COUNT = 32;
    // The HTTP answers counted by status; any other status counts as "other".
    static constexpr std::uint16_t HTTP_STATUSES[] = {200, 400, 403, 404, 405};
    static constexpr std::uint32_t HTTP_STATUS_COUNT = sizeof(HTTP_STATUSES) / sizeof(HTTP_STATUSES[0]) + 1;

    using count = std::atomic<std::uint64_t>;

    // The relay's data path of one slot: payloads its client sent and the
    // copies of them handed to the other clients.
    struct alignas(64) slot_counts {
        count received_bytes{0};
        count received_messages{0};
        count sent_bytes{0};
        count sent_messages{0};
    };

    // The backplane between hubs, counted beside the slots; rendered once
    // `enabled` is set.
    struct backplane_counts {
        std::atomic<std::uint8_t> enabled{0};
        std::atomic<std::uint8_t> state{0};  // 0 down, 1 connecting, 2 up
        count received_messages{0};
        count sent_messages{0};
        count dropped_messages{0};  // dropped on the way in: a slow consumer
        count lost_connections{0};  // the broker connection lost
        count lost_messages{0};     // missing from another hub's sequence
        count malformed_messages{0};  // dropped for their headers
    };

    count accepted[KIND_COUNT] = {};
    count open[KIND_COUNT] = {};
    count refused[REFUSAL_COUNT] = {};
    count opening_refused[OPENING_REFUSAL_COUNT] = {};
    count http_answers[HTTP_STATUS_COUNT] = {};
    // HTTP answers cut off at their deadline (also counted by status).
    count http_cut_off{0};
    // Receivers let go because they stopped reading (the stall bound).
    count stalled_let_go{0};
    slot_counts slots[SLOT_COUNT];
    backplane_counts backplane;

    // The kind of a connection with a TLS session or not, upgraded to
    // WebSocket or not.
    static kind kind_of(bool tls, bool websocket)
    {
        return tls ? (websocket ? WSS : TLS) : (websocket ? WS : RAW);
    }

    // A connection relays as `k`: accepted and open.
    void opened(kind k);
    // A connection that relayed as `k` has ended.
    void closed(kind k);
    void refused_at_accept(refusal r) { add(refused[r], 1); }
    void refused_opening(opening_refusal r) { add(opening_refused[r], 1); }
    void http_answered(std::uint16_t status, bool cut_off);
    void let_go_stalled() { add(stalled_let_go, 1); }
    // Slot `slot`'s client sent one payload of `bytes`.
    void received(std::uint32_t slot, std::uint64_t bytes);
    // `messages` payloads of `bytes` in all from slot `slot`'s client were
    // handed to the other clients (each copy counted).
    void sent(std::uint32_t slot, std::uint64_t bytes, std::uint64_t messages = 1);

    // Writes the Prometheus text exposition (format 0.0.4) into out[0, size):
    // # HELP and # TYPE lines, then relayhub_* samples with their labels.
    // `slots_in_use` and `slots_max` are the engine's. The length written,
    // or 0 when the text does not fit (out then holds no complete text).
    std::uint64_t render(char* out, std::uint64_t size, std::uint32_t slots_in_use, std::uint32_t slots_max) const;

    // Room the rendered text always fits in.
    static constexpr std::uint64_t TEXT_SIZE = 8192;

    static void add(count& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
};

// The Content-Type of the rendered text.
inline constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

extern Q_METRICS g_metrics;
