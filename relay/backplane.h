// Q_BACKPLANE: the engine's one slot outside the client slots, which joins
// this hub to the other hubs of its relay through the broker (-x, -g).
//
// It takes part in the relay with the hand-over as it is (relay/writer.h):
//
// | thread | does                                                              |
// |--------|-------------------------------------------------------------------|
// | a local| hands each packet its client sends to the backplane once, before  |
// | reader | the local receivers (pass_to_backplane): both views of it, as a   |
// |        | record in the backplane's half                                    |
// | writer | publishes each record of a hand-over on the relay's subject, the  |
// |        | payload exactly as sent, the rest in headers (backplane_wire.h),  |
// |        | and gives buffer_free back                                        |
// | reader | takes what the broker delivers from the other hubs and broadcasts |
// |        | it to the local clients as a local sender does, itself the sender:|
// |        | nothing it received is published again                            |
//
// So a packet crosses at most one broker hop and no loop can form. A slow
// local receiver holds the reader inside its hand-over for at most the send
// stall limit, as it holds a local sender; the broker library keeps reading
// into the subscription's queue meanwhile, so the broker and the other hubs
// never wait for it. The slot is not one of the client slots: `active NN/32`
// counts clients only.
#pragma once

#include "relay/backplane_wire.h"
#include "relay/broker.h"
#include "relay/q_task.h"

#include <atomic>
#include <cstdint>

// One packet or presence message in the backplane's half, followed by the
// `length` bytes of its payload.
struct backplane_record {
    enum class kind : std::uint8_t { packet, hello };
    kind what = kind::packet;
    hello_kind hello = hello_kind::alive;
    packet_headers headers;
    std::uint64_t length = 0;
};

// The bytes a half needs beside a payload of the hub's largest read.
inline constexpr std::uint64_t BACKPLANE_RECORD_ROOM = 64;
static_assert(sizeof(backplane_record) <= BACKPLANE_RECORD_ROOM);

struct Q_BACKPLANE {
    // How often the reader looks up from the broker when nothing comes: for
    // the stop, the queue's drops and the presence timers.
    static constexpr std::uint32_t POLL_MS = 200;
    static constexpr std::int64_t LOOK_AFTER_MS = 100;

    Q_TASK slot;
    Q_BROKER broker;
    relay_subjects subjects;
    char relay_name[RELAY_NAME_MAX + 1] = {};
    std::uint64_t hub_id = 0;
    std::uint64_t packet_length = 0;
    // The reader's copy of a message whose WebSocket view has bytes in
    // front of its payload (CUT_MAX writable bytes before it).
    std::uint8_t* view_buf = nullptr;
    std::uint64_t view_size = 0;

    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> stopping{0};
    // Packets that could not be published (no server reached yet, the
    // reconnect buffer full, too large); told when the broker is back.
    std::atomic<std::uint64_t> unsent{0};
    std::atomic<std::uint64_t> unsent_at_loss{0};

    // The writer's: the next sequence numbers.
    std::uint64_t data_seq = 0;
    std::uint64_t hello_seq = 0;

    // The reader's.
    sequence_tracker sequences;
    hub_table hubs;
    line_limiter malformed_lines;
    line_limiter loss_lines;
    line_limiter drop_lines;
    line_limiter hub_lines;
    // The signs of life sent at once to hubs that arrive.
    line_limiter answers{20, 1000};
    std::uint64_t malformed = 0;
    std::uint64_t lost = 0;
    std::uint64_t dropped_counted = 0;
    std::uint64_t dropped_told = 0;
    std::int64_t alive_sent_ms = 0;
    std::int64_t looked_after_ms = 0;

    Q_BACKPLANE() = default;
    Q_BACKPLANE(const Q_BACKPLANE&) = delete;
    Q_BACKPLANE& operator=(const Q_BACKPLANE&) = delete;
    ~Q_BACKPLANE() { stop(0); }

    // The bytes start() needs from the pool at packet length L: two halves
    // and the reader's copy.
    static std::uint64_t buffer_bytes(std::uint64_t L);
    // Joins the relay `relay_name` on `servers` (or goes on trying in the
    // background) and starts the slot's threads, with its buffers at
    // `buffers` (buffer_bytes(L)). False when the hub serves alone: no
    // servers, or a line says why.
    [[nodiscard]] bool start(const broker_servers& servers, const char* relay_name, std::uint8_t* buffers,
                             std::uint64_t L, std::uint64_t stack);
    // Takes no more packets, says goodbye, flushes what is queued within
    // `flush_ms` (0: not at all), closes and ends the threads. Safe to repeat.
    void stop(std::uint32_t flush_ms);
};

// A local sender's packets, handed to the backplane slot `bp` once (from
// broadcast): both views of each, with the sender's connection.
void pass_to_backplane(Q_TASK& bp, const Q_TASK& from, const payload_ref* packets, std::uint32_t count);

// The records of one hand-over at p[0, n), one per call from `at` (which it
// advances): the record and where its payload lies. False at the end, and
// at a record cut short.
[[nodiscard]] bool next_record(const std::uint8_t* p, std::uint64_t n, std::uint64_t& at, backplane_record& r,
                               const std::uint8_t*& payload);

// The subject a record is published on: the one place that chooses it.
const char* record_subject(const Q_BACKPLANE& b, const backplane_record& r);
