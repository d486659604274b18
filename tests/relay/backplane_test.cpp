// The hand-over to the backplane's slot: each local packet becomes one
// record in the slot's half, with both of its views described, in the
// order it was sent, a batch that does not fit one half going over in
// several hand-overs; a packet with nothing for anyone makes no record. A
// writer thread here stands in for the one that publishes.
#include "relay/backplane.h"
#include "relay/writer.h"
#include "websocket/q_utf8_hold.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct taken {
    backplane_record record;
    std::string payload;
};

// A backplane slot with halves of `half` bytes and a writer that keeps
// every record it is handed, and how many hand-overs there were.
struct backplane_slot {
    Q_TASK slot;
    Q_TASK sender;
    std::vector<std::uint8_t> halves;
    std::vector<taken> records;
    int hand_overs = 0;
    std::thread writer;

    explicit backplane_slot(std::uint64_t half) : halves(2 * half)
    {
        slot.relays_without_socket = 1;
        slot.half_size = half;
        slot.send_base = halves.data();
        slot.send_fill = halves.data();
        store(slot.write, 1);
        store(slot.active, 1);
        writer = std::thread([this] {
            while (slot.data_ready.wait_status() == 0 && slot.data_ready.is_valid()) {
                ++hand_overs;
                std::uint64_t at = 0;
                taken t;
                const std::uint8_t* payload = nullptr;
                while (next_record(slot.p_send, slot.size_send, at, t.record, payload)) {
                    t.payload.assign(reinterpret_cast<const char*>(payload), t.record.length);
                    records.push_back(t);
                }
                EXPECT_EQ(at, slot.size_send) << "a hand-over holds whole records only";
                slot.buffer_free.set();
            }
        });
    }
    ~backplane_slot() { stop(); }

    // Returns once every hand-over has been taken.
    void stop()
    {
        if (!writer.joinable())
            return;
        wait_until_writer_idle(slot);
        slot.data_ready.release();
        writer.join();
    }

    static void store(std::atomic<std::uint8_t>& a, std::uint8_t v) { a.store(v, std::memory_order_relaxed); }
};

std::string text(const std::uint8_t* p, std::uint64_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

} // namespace

TEST(Backplane, EachPacketIsOneRecordWithBothViewsInOrder)
{
    backplane_slot bp(Q_BACKPLANE::buffer_bytes(4096) / 3);
    // A raw sender's two reads cutting the euro sign, as its hold-back
    // shapes them: the second carries the held bytes in front.
    q_utf8_hold_t hold;
    std::uint8_t first[q_utf8_hold_t::ROOM + 4] = {0, 0, 0, 'a', 'b', 0xE2, 0x82};
    std::uint8_t second[q_utf8_hold_t::ROOM + 3] = {0, 0, 0, 0xAC, 'x', 'y'};
    const std::uint8_t* whole = nullptr;
    const std::uint64_t n1 = hold.wrap(first + q_utf8_hold_t::ROOM, 4, &whole);
    const payload_ref read1{first + q_utf8_hold_t::ROOM, 4, whole, n1, false};
    const std::uint64_t n2 = hold.wrap(second + q_utf8_hold_t::ROOM, 3, &whole);
    const payload_ref read2{second + q_utf8_hold_t::ROOM, 3, whole, n2, false};
    const std::uint8_t none[1] = {0};
    const payload_ref batch[] = {
        read1,
        {none, 0, none, 0, true},   // an empty WebSocket message
        {none, 0, none, 0, false},  // nothing for anyone: no record
        read2,
    };
    pass_to_backplane(bp.slot, bp.sender, batch, 4);
    bp.stop();

    ASSERT_EQ(bp.records.size(), 3u);
    EXPECT_EQ(bp.hand_overs, 1) << "one batch, one hand-over";
    const taken& r1 = bp.records[0];
    EXPECT_EQ(r1.payload, "ab\xE2\x82");
    EXPECT_EQ(r1.record.headers.cut, 2);
    EXPECT_EQ(r1.record.headers.front_length, 0);
    EXPECT_EQ(r1.record.headers.conn, bp.sender.id);
    EXPECT_EQ(r1.record.what, backplane_record::kind::packet);
    const taken& empty = bp.records[1];
    EXPECT_EQ(empty.payload, "");
    EXPECT_EQ(empty.record.headers.cut, 0);
    EXPECT_EQ(empty.record.headers.front_length, 0);
    const taken& r2 = bp.records[2];
    EXPECT_EQ(r2.payload, "\xAC" "xy");
    EXPECT_EQ(r2.record.headers.cut, 0);
    ASSERT_EQ(r2.record.headers.front_length, 2);
    EXPECT_EQ(text(r2.record.headers.front, 2), "\xE2\x82");
}

TEST(Backplane, ABatchLargerThanAHalfGoesOverHalfByHalfAndATooLargePacketIsLeftOut)
{
    // Room for one record of 100 bytes per half.
    backplane_slot bp(sizeof(backplane_record) + 150);
    std::vector<std::string> sent;
    std::vector<payload_ref> batch;
    for (int i = 0; i < 5; ++i)
        sent.push_back(std::string(100, static_cast<char>('a' + i)));
    const std::string too_large(200, 'z');
    for (int i = 0; i < 5; ++i) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(sent[i].data());
        batch.push_back({p, 100, p, 100, false});
        if (i == 2) {
            const auto* z = reinterpret_cast<const std::uint8_t*>(too_large.data());
            batch.push_back({z, 200, z, 200, false});
        }
    }
    pass_to_backplane(bp.slot, bp.sender, batch.data(), static_cast<std::uint32_t>(batch.size()));
    bp.stop();
    ASSERT_EQ(bp.records.size(), 5u);
    EXPECT_EQ(bp.hand_overs, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bp.records[i].payload, sent[i]);
}

TEST(Backplane, NextRecordStopsAtARecordCutShort)
{
    backplane_record r;
    r.length = 10;
    std::uint8_t buffer[sizeof r + 10] = {};
    std::memcpy(buffer, &r, sizeof r);
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{sizeof r - 1}, std::uint64_t{sizeof r + 9}}) {
        std::uint64_t at = 0;
        backplane_record got;
        const std::uint8_t* payload = nullptr;
        EXPECT_FALSE(next_record(buffer, n, at, got, payload)) << n;
        EXPECT_EQ(at, 0u);
    }
    std::uint64_t at = 0;
    backplane_record got;
    const std::uint8_t* payload = nullptr;
    EXPECT_TRUE(next_record(buffer, sizeof buffer, at, got, payload));
    EXPECT_EQ(payload, buffer + sizeof r);
    EXPECT_EQ(at, sizeof buffer);
    EXPECT_FALSE(next_record(buffer, sizeof buffer, at, got, payload));
}
