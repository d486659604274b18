/*
 * Parses comma-separated lists of IP blocks and of origins into g_access and checks peers and
 * Origin values against them. set_allow and set_origins build their result in locals and store it
 * only once every entry has parsed, so a bad list leaves the earlier settings in place. admit_peer
 * joins the address list with the per-group slot limit at accept, closing and logging a refused
 * socket and counting it in the metrics.
 */
#include "relay/q_access.h"

#include "relay/engine_state.h"
#include "relay/metrics.h"
#include "relay/peer_slots.h"
#include "relay/q_task.h"
#include "shell/console.h"
#include "support/ascii.h"

#include <chrono>
#include <cstdio>
#include <cstring>

Q_ACCESS g_access;

namespace {

// The next entry of a comma-separated list, blanks around it left out.
// False when the list is used up.
bool next_entry(const char* list, std::size_t& at, const char*& entry, std::size_t& length)
{
    // A trailing comma ends the walk, but two commas in a row give an empty entry: "a,,b" yields
    // "a", "", "b".
    if (list[at] == 0)
        return false;
    std::size_t end = at;
    while (list[end] != 0 && list[end] != ',')
        ++end;
    std::size_t first = at;
    std::size_t last = end;
    while (first < last && ascii::is_space_or_tab(list[first]))
        ++first;
    while (last > first && ascii::is_space_or_tab(list[last - 1]))
        --last;
    entry = list + first;
    length = last - first;
    at = list[end] == ',' ? end + 1 : end;
    return true;
}

bool is_origin_text(const char* entry, std::size_t length)
{
    // Blanks, controls, bytes past '~' and commas are refused; a comma would split the entry when
    // admits_origin walks the joined list again.
    if (length == 0)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (entry[i] <= ' ' || entry[i] > '~' || entry[i] == ',')
            return false;
    return true;
}

} // namespace

bool ip_block::holds(const ws2::address& address) const
{
    if (address.family != network.family)
        return false;
    // The network was masked when parsed, so whole bytes are compared and then the masked next
    // byte: for /20, two bytes match exactly and the third under mask 0xF0.
    const std::uint32_t whole = prefix / 8u;
    if (std::memcmp(address.ip, network.ip, whole) != 0)
        return false;
    const std::uint32_t bits = prefix % 8u;
    if (bits == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - bits));
    return (address.ip[whole] & mask) == network.ip[whole];
}

namespace {

constexpr std::uint32_t IPV4_MAPPED_PREFIX = 96;

// The address keeps its first `prefix` bits and no others.
void mask_to_prefix(ws2::address& address, std::uint32_t prefix)
{
    for (std::uint32_t i = 0; i < sizeof(address.ip); ++i) {
        // kept is how many leading bits of byte i survive: for prefix 20, bytes 0 and 1 keep 8 and
        // are untouched, byte 2 keeps 4 (mask 0xF0), and every later byte keeps 0 and is cleared.
        const std::uint32_t kept = prefix > 8 * i ? prefix - 8 * i : 0;
        if (kept < 8)
            address.ip[i] = static_cast<std::uint8_t>(address.ip[i] & (0xFFu << (8 - kept)));
    }
}

} // namespace

bool parse_ip_block(const char* text, std::size_t length, ip_block& block)
{
    // No slash means the whole entry is the address and the prefix is the full length.
    std::size_t slash = 0;
    while (slash < length && text[slash] != '/')
        ++slash;
    ws2::address address{};
    if (!parse_ip_address(text, slash, address))
        return false;
    const std::uint32_t full = address.is_ipv6() ? 128 : 32;
    std::uint32_t prefix = full;
    if (slash < length) {
        std::size_t at = slash + 1;
        // Anything after the prefix digits makes the entry invalid.
        if (!take_decimal(text, length, at, full, prefix) || at != length)
            return false;
    }
    if (address.is_ipv4_mapped() && prefix >= IPV4_MAPPED_PREFIX) {
        address = address.unmapped();
        prefix -= IPV4_MAPPED_PREFIX;
    }
    mask_to_prefix(address, prefix);
    block = {address, static_cast<std::uint8_t>(prefix)};
    return true;
}

int Q_ACCESS::set_allow(const char* list)
{
    // The length check keeps the copy into allow_text NUL-terminated.
    if (!list || std::strlen(list) >= TEXT_SIZE)
        return -1;
    ip_block blocks[MAX_BLOCKS] = {};
    std::uint32_t count = 0;
    std::size_t at = 0;
    const char* entry = nullptr;
    std::size_t length = 0;
    while (next_entry(list, at, entry, length)) {
        // The count is checked before parsing, so blocks is never indexed past its end.
        if (count == MAX_BLOCKS || !parse_ip_block(entry, length, blocks[count]))
            return -1;
        ++count;
    }
    if (count == 0)
        return -1;
    std::memcpy(allow, blocks, sizeof(allow));
    allow_count = count;
    std::memset(allow_text, 0, sizeof(allow_text));
    std::memcpy(allow_text, list, std::strlen(list));
    return 0;
}

int Q_ACCESS::set_origins(const char* list)
{
    if (!list || std::strlen(list) >= TEXT_SIZE)
        return -1;
    char text[TEXT_SIZE] = {};
    std::size_t used = 0;
    std::uint32_t count = 0;
    std::size_t at = 0;
    const char* entry = nullptr;
    std::size_t length = 0;
    while (next_entry(list, at, entry, length)) {
        if (!is_origin_text(entry, length))
            return -1;
        // The joined text is never longer than the input, since blanks are dropped and commas come
        // only between entries, so it stays within TEXT_SIZE with its NUL.
        if (count > 0)
            text[used++] = ',';
        std::memcpy(text + used, entry, length);
        used += length;
        ++count;
    }
    if (count == 0)
        return -1;
    std::memcpy(origins, text, sizeof(origins));
    origin_count = count;
    return 0;
}

bool Q_ACCESS::admits_address(const ws2::address& peer) const
{
    if (allow_count == 0)
        return true;
    for (std::uint32_t i = 0; i < allow_count && i < MAX_BLOCKS; ++i)
        if (allow[i].holds(peer))
            return true;
    return false;
}

bool Q_ACCESS::admits_origin(const char* value, std::size_t length) const
{
    if (origin_count == 0)
        return true;
    std::size_t at = 0;
    const char* entry = nullptr;
    std::size_t entry_length = 0;
    while (next_entry(origins, at, entry, entry_length))
        if (entry_length == length && ascii::same_ignoring_case(entry, value, length))
            return true;
    return false;
}

std::int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t idle_limit_ms()
{
    // The product is taken in 64 bits and clamped: 3,000,000 seconds is 3e9 ms, above the 32-bit
    // signed limit, so 0x7FFFFFFF is returned.
    const std::uint64_t ms = std::uint64_t{g_access.idle_seconds} * 1000;
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<std::uint32_t>(ms);
}

namespace {

constexpr std::uint32_t LOOPBACK_NETWORK = 0x7F000000;
constexpr std::uint32_t LOOPBACK_MASK = 0xFF000000;

bool is_loopback(const ws2::address& peer)
{
    if (!peer.is_ipv6())
        return (peer.ipv4_host_order() & LOOPBACK_MASK) == LOOPBACK_NETWORK;
    constexpr std::uint8_t IPV6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(peer.ip, IPV6_LOOPBACK, sizeof(IPV6_LOOPBACK)) == 0;
}

// One connection-log line for a connection turned away at accept; an open
// SYN line of another connection is ended first, as a fin line would.
void print_refusal(const Q_TASK& t, const ws2::address& peer, const char* why, std::uint32_t count)
{
    if (!t.log_connections)
        return;
    if (load_relaxed(g_engine.line_open)) {
        store_relaxed(g_engine.line_open, 0);
        out("\n\n");
    }
    // One output call for the whole line: refusals of several accepting
    // threads at once must not interleave their pieces.
    char reason[128];
    // why is the format; only the per-address reason uses count.
    std::snprintf(reason, sizeof(reason), why, count);
    out(":: server_%02u.refused  %s  %s\n", t.id, peer_text(peer).text, reason);
}

} // namespace

bool admit_peer(const Q_TASK& t, SOCKET so, const ws2::address& peer)
{
    const char* why = nullptr;
    // The address list is checked first, so a refused address never takes a slot; a successful
    // take keeps its slot recorded.
    if (!g_access.admits_address(peer)) {
        why = "not an allowed address";
        g_metrics.refused_at_accept(Q_METRICS::ADDRESS_NOT_ALLOWED);
    } else if (!g_peer_slots.take(t.id, peer_group(peer), g_access.per_address_max)) {
        why = "this address holds %u connections already";
        g_metrics.refused_at_accept(Q_METRICS::PER_ADDRESS_LIMIT);
    }
    if (!why)
        return true;
    // The socket is closed here; on false the caller must not use it.
    closesocket(so);
    print_refusal(t, peer, why, g_access.per_address_max);
    return false;
}

bool may_read_metrics(const ws2::address& peer)
{
    // With an address list set, metrics follow it; without one, only loopback peers may read them.
    if (g_access.allow_count)
        return g_access.admits_address(peer);
    return is_loopback(peer);
}
