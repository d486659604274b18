// Q_PEER_SLOTS: the peer address each slot serves, so that one address can
// be kept from holding more than its share of the slots.
#pragma once

#include "support/sockets.h"

#include <atomic>
#include <cstdint>

// What -m counts a peer as: an IPv4 peer by its address, an IPv6 peer by
// its /64, since one host may hold any number of the addresses of its /64.
// An IPv4 group has all ones in its upper 32 bits, the start of a multicast
// prefix (ff00::/8) that no TCP peer has: the two families never share one.
[[nodiscard]] std::uint64_t peer_group(const ws2::address& peer);

struct Q_PEER_SLOTS {
    static constexpr std::uint32_t SLOTS = 32;

    std::atomic<std::uint64_t> peer[SLOTS] = {};  // peer_group of the connection
    std::atomic<std::uint8_t> held[SLOTS] = {};

    // Slot `id` takes a connection of `group` unless that group already
    // holds `limit` other slots (0: no limit). Two connections of one
    // address taken at the same moment each see the other (every access is
    // sequentially consistent), so the limit is never exceeded; at worst
    // both are turned away.
    [[nodiscard]] bool take(std::uint32_t id, std::uint64_t group, std::uint16_t limit);
    void release(std::uint32_t id);
    // Slots the group holds now, `id`'s own left out.
    std::uint32_t held_by(std::uint64_t group, std::uint32_t id) const;
};

extern Q_PEER_SLOTS g_peer_slots;
