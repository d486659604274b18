// IP addresses as text: read from the command line (-b, -a) and written in
// every line that names a peer. IPv4 in dotted form; IPv6 as RFC 4291
// writes it and RFC 5952 shortens it, in brackets where a port follows.
// The same rules on every system: no resolver and no system formatting.
#pragma once

#include "support/sockets.h"

#include <cstddef>
#include <cstdint>

// A decimal number of 1 to 3 digits at most `limit`, not followed by another
// digit; `at` moves past it.
[[nodiscard]] bool take_decimal(const char* text, std::size_t length, std::size_t& at, std::uint32_t limit,
                                std::uint32_t& value);

// Dotted IPv4: exactly four decimal parts of 0 to 255, at most three digits
// each. The address in host byte order; false when the text is not one.
[[nodiscard]] bool parse_ipv4(const char* text, std::size_t length, std::uint32_t& address);
// IPv6: eight groups of 1 to 4 hex digits separated by ':', one "::" for one
// or more groups of zeros, the last 32 bits possibly in dotted form. No zone
// (%name). The 16 bytes in network order; false when the text is not one.
[[nodiscard]] bool parse_ipv6(const char* text, std::size_t length, std::uint8_t (&bytes)[16]);
// Either family; IPv6 also in brackets ([::1]). The port is left 0.
[[nodiscard]] bool parse_ip_address(const char* text, std::size_t length, ws2::address& address);

// The address alone: 127.0.0.1, 2001:db8::1. IPv6 zeros are shortened as
// RFC 5952 says (the longest run of two or more zero groups, the first of
// equal runs), hex digits in lower case.
struct ip_text {
    static constexpr std::size_t SIZE = 40;  // 8 groups of 4, 7 colons, the end
    char text[SIZE] = {};

    explicit ip_text(const ws2::address& address);
};

// A peer as every line names it: 127.0.0.1:port, [2001:db8::1]:port.
struct peer_text {
    static constexpr std::size_t SIZE = ip_text::SIZE + 8;  // brackets, ':', 5 digits
    char text[SIZE] = {};

    explicit peer_text(const ws2::address& peer);
};
