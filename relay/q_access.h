// Q_ACCESS: whom the hub admits and for how long: the peer addresses and
// browser Origins allowed, the slots one peer address may hold at once, and
// the idle time-out. Every limit is off by default. Beside the rules, their
// check at accept (admit_peer).
#pragma once

#include "relay/ip_text.h"
#include "support/sockets.h"

#include <cstddef>
#include <cstdint>

struct Q_TASK;

// An IPv4 or IPv6 address block: the addresses of its family whose first
// `prefix` bits are those of `network` (the rest of it is 0). A single
// address has the full prefix, 32 or 128.
struct ip_block {
    ws2::address network{};
    std::uint8_t prefix = 0;

    [[nodiscard]] bool holds(const ws2::address& address) const;
};

struct Q_ACCESS {
    static constexpr std::uint32_t MAX_BLOCKS = 32;
    static constexpr std::uint32_t TEXT_SIZE = 512;

    ip_block allow[MAX_BLOCKS] = {};
    std::uint32_t allow_count = 0;      // 0: every address is admitted
    char allow_text[TEXT_SIZE] = {};    // the list as it was given
    char origins[TEXT_SIZE] = {};       // Origins separated by commas, blanks removed
    std::uint32_t origin_count = 0;     // 0: any Origin
    std::uint16_t per_address_max = 0;  // 0: no limit
    std::uint32_t idle_seconds = 0;     // 0: no idle time-out

    // A comma-separated list of addresses and blocks (a.b.c.d, a.b.c.d/n,
    // 2001:db8::1, 2001:db8::/n). 0 when it was taken; -1 (and the record
    // unchanged) when it is not such a list.
    [[nodiscard]] int set_allow(const char* list);
    // A comma-separated list of Origins (scheme://host[:port], printable
    // ASCII without blanks). 0 when it was taken, -1 (record unchanged) otherwise.
    [[nodiscard]] int set_origins(const char* list);

    [[nodiscard]] bool admits_address(const ws2::address& peer) const;
    // `value` is the Origin header's value. Letter case does not matter:
    // schemes and host names are case-insensitive.
    [[nodiscard]] bool admits_origin(const char* value, std::size_t length) const;
    bool restricts_peers() const { return allow_count != 0 || origin_count != 0; }
};

// An address or address/n, n from 0 to 32 for IPv4 and to 128 for IPv6. The
// address is masked to its block, so 10.1.2.3/8 is 10.0.0.0/8. An
// IPv4-mapped block (::ffff:a.b.c.d/n, n of 96 or more) is the IPv4 block it
// stands for, as peers that arrive in that form are IPv4.
[[nodiscard]] bool parse_ip_block(const char* text, std::size_t length, ip_block& block);

// Milliseconds of the steady clock: what idle time-outs are measured in.
std::int64_t steady_ms();
// -i in milliseconds (0: off), at most what a receive time-out can hold.
std::uint32_t idle_limit_ms();

// The accept-time checks of -a and -m on slot t's new connection `so` from
// `peer`. A connection they refuse is closed at once, before anything is
// read from it, and gets its connection-log line; true when it is admitted
// (it then holds its per-address slot until g_peer_slots.release).
[[nodiscard]] bool admit_peer(const Q_TASK& t, SOCKET so, const ws2::address& peer);
// /metrics is for the peers of this machine (127.0.0.0/8 and ::1), or,
// with -a, for every peer -a admits.
[[nodiscard]] bool may_read_metrics(const ws2::address& peer);

// What the slot threads check; construction copies the configuration's
// record here before any thread runs.
extern Q_ACCESS g_access;
