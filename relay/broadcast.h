// broadcast: how a sender's packets reach every other slot that relays, and
// the backplane once (relay/backplane.h) unless the sender is the backplane
// itself. Defined in relay/relay_loop.cpp, where the local readers call it;
// the backplane's reader calls it for what the broker delivers.
#pragma once

#include <cstdint>

struct Q_TASK;
struct payload_ref;

// Hands packets to the backplane, then to every other slot that takes part
// in the relay, in slot order; each hand-over waits until that slot's
// writer is free.
void broadcast(const Q_TASK* from, const payload_ref* packets, std::uint32_t count);
