/*
 * Records the peer group each slot serves; take publishes its own slot before counting the group's
 * others and gives it back on refusal, so two connections of one group taken at once each count
 * the other.
 */
#include "relay/peer_slots.h"

Q_PEER_SLOTS g_peer_slots;

std::uint64_t peer_group(const ws2::address& peer)
{
    if (!peer.is_ipv6())
        return 0xFFFFFFFF00000000u | peer.ipv4_host_order();
    std::uint64_t prefix = 0;
    for (int i = 0; i < 8; ++i)
        prefix = (prefix << 8) | peer.ip[i];
    return prefix;
}

// An id past the table has no slot to record, so it is admitted only when there is no limit.
bool Q_PEER_SLOTS::take(std::uint32_t id, std::uint64_t group, std::uint16_t limit)
{
    if (id >= SLOTS)
        return limit == 0;
    peer[id].store(group);
    held[id].store(1);
    if (limit != 0 && held_by(group, id) >= limit) {
        release(id);
        return false;
    }
    return true;
}

void Q_PEER_SLOTS::release(std::uint32_t id)
{
    if (id < SLOTS)
        held[id].store(0);
}

std::uint32_t Q_PEER_SLOTS::held_by(std::uint64_t group, std::uint32_t id) const
{
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < SLOTS; ++i)
        if (i != id && held[i].load() && peer[i].load() == group)
            ++n;
    return n;
}
