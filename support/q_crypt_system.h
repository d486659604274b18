// The system half of Q_CRYPT, one file per platform (q_crypt_linux.cpp over
// OpenSSL's EVP, q_crypt_win32.cpp over CNG); q_crypt.cpp holds the steps,
// the block's layout and the report texts, once. Each call returns 0 or the
// status of the failed system call.
#pragma once

#include "support/q_crypt.h"

#include <cstdint>

namespace crypt_system {

// The digest area used when the provider cannot tell the digest's length;
// larger than any digest either provider makes.
constexpr std::uint32_t UNKNOWN_DIGEST_LENGTH = 256;

// Opens `h_prov` for `alg_id` with `flags`.
[[nodiscard]] std::uint32_t open_provider(Q_CRYPT& c);
// Sets `obj_length`.
[[nodiscard]] std::uint32_t query_object_length(Q_CRYPT& c);
// Sets `txt_length` (1 to UNKNOWN_DIGEST_LENGTH).
[[nodiscard]] std::uint32_t query_digest_length(Q_CRYPT& c);
// A zero-filled block of `bytes`; null with the system's error in *status.
[[nodiscard]] void* allocate_zeroed(std::uint64_t bytes, std::uint32_t* status);
// Overwrites the block with zeros in a way the compiler keeps, then frees it.
void free_wiped(void* block, std::uint64_t bytes);
// Sets `ctx`[i], its object at obj + i × `obj_length`.
[[nodiscard]] std::uint32_t create_context(Q_CRYPT& c, std::uint64_t i);
void destroy_context(Q_CRYPT& c, std::uint64_t i);
// All `length` bytes, however long.
[[nodiscard]] std::uint32_t hash_data(Q_CRYPT& c, std::uint64_t i, const void* data, std::uint64_t length);
// The status of a hash call with a context or data that do not exist.
[[nodiscard]] std::uint32_t invalid_argument_status();
// Writes the digest of context i to `txt_hashes`[i].
[[nodiscard]] std::uint32_t finish_context(Q_CRYPT& c, std::uint64_t i);
void close_provider(Q_CRYPT& c);

} // namespace crypt_system
