// Helpers shared by the WebSocket tests: byte strings, exact-size heap
// buffers (so the address sanitizer sees the first byte past the end) and
// RFC 6455 frames built the way a client sends them.
#pragma once

#include "websocket/q_ws.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace wstest {

using bytes = std::vector<std::uint8_t>;

inline bytes of(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

inline bytes join(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A heap block of exactly `size` bytes.
struct exact_buffer {
    std::unique_ptr<std::uint8_t[]> block;
    std::uint64_t size;

    explicit exact_buffer(std::uint64_t n) : block(new std::uint8_t[n == 0 ? 1 : n]), size(n)
    {
        std::memset(block.get(), 0xA5, n == 0 ? 1 : n);
    }
    exact_buffer(const bytes& content, std::uint64_t extra) : exact_buffer(content.size() + extra)
    {
        if (!content.empty())
            std::memcpy(block.get(), content.data(), content.size());
    }
    std::uint8_t* data() { return block.get(); }
};

// A client frame: first byte, the shortest length form, optionally masked
// with `key` (payload bytes XORed as they go on the wire).
inline bytes client_frame(std::uint8_t first, const bytes& payload, bool masked,
                          const std::uint8_t key[4] = nullptr)
{
    static const std::uint8_t default_key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (!key)
        key = default_key;
    bytes f{first};
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        f.push_back(static_cast<std::uint8_t>(mask_bit | n));
    } else if (n <= 65535) {
        f.push_back(mask_bit | 126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(mask_bit | 127);
        for (int k = 7; k >= 0; --k)
            f.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    }
    if (masked)
        f.insert(f.end(), key, key + 4);
    for (std::uint64_t j = 0; j < n; ++j)
        f.push_back(masked ? static_cast<std::uint8_t>(payload[j] ^ key[j % 4]) : payload[j]);
    return f;
}

// One WebSocket sender's reads as the relay takes them in: the frames of a
// read decoded in place in one buffer with exactly one byte behind the
// data, each data frame's payload put through the sender's hold, and what
// its receivers get read out only when the batch is handed over (when a
// frame asks for it, or at the read's end). So in-place work on one frame
// that overwrote an earlier payload of the same batch shows.
struct in_place_sender {
    // What raw and TLS receivers, and WebSocket receivers, get of one data frame.
    struct delivery {
        bytes raw;
        bytes ws;
    };

    q_ws_t ws;

    in_place_sender()
    {
        ws.version.store(WS_VERSION_RFC_6455);
        ws.held_back.clear();
    }

    // One read of whole frames; false when the decoder refuses a frame or
    // finds one unfinished.
    bool read(const bytes& wire, std::vector<delivery>& got)
    {
        exact_buffer buffer(wire, 1);
        struct pending {
            q_frame_views views;
            std::uint64_t size;
        };
        std::vector<pending> batch;
        auto hand_over = [&] {
            for (const pending& p : batch)
                got.push_back({bytes(p.views.data, p.views.data + p.size),
                               bytes(p.views.ws_data, p.views.ws_data + p.views.ws_length)});
            batch.clear();
        };
        std::uint8_t* frame = buffer.data();
        std::uint64_t held = wire.size();
        for (;;) {
            std::uint8_t* payload = nullptr;
            const std::int64_t result = ws.decrypt(frame, held, &payload);
            if (result < 0 || ws.need_more)
                return false;
            if (ws.frame_opcode <= WS_OP_BINARY) {
                const q_frame_views v =
                    ws.held_back.wrap_frame(ws.frame_opcode, ws.fragmented == 0, frame, payload, ws.payload_size);
                batch.push_back({v, ws.payload_size});
                if (v.hand_over_now)
                    hand_over();
            }
            if (!ws.more_frames)
                break;
            std::uint8_t* next = payload + result;
            held -= static_cast<std::uint64_t>(next - frame);
            frame = next;
        }
        hand_over();
        return true;
    }

    // The sender's end: what its WebSocket receivers still get.
    bytes leave()
    {
        const std::uint8_t* start = nullptr;
        const std::uint64_t n = ws.held_back.release(&start);
        return bytes(start, start + n);
    }
};

inline bytes pattern(std::uint64_t n, std::uint8_t seed = 1)
{
    bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

} // namespace wstest
