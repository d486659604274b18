/*
 * Implements the crypt_system calls over Windows CNG. The provider is opened with the record's
 * flags, its object and digest lengths are read as properties, and each hash object is created in
 * the caller's block rather than by the provider. Every NTSTATUS is returned as a 32-bit status,
 * so the shared code reports it unchanged.
 */
#include "support/q_crypt_system.h"

#include <cstdlib>
#include <windows.h>
#include <bcrypt.h>

namespace {

// The same table as the provider takes it.
const wchar_t* const ALG_ID_WIDE[7] = {L"MD2", L"MD4", L"MD5", L"SHA1", L"SHA256", L"SHA384", L"SHA512"};
constexpr std::uint32_t ALG_COUNT = sizeof(ALG_ID_WIDE) / sizeof(ALG_ID_WIDE[0]);
// Returned for an alg_id outside the table, before the provider is asked.
constexpr std::uint32_t STATUS_NOT_FOUND_VALUE = 0xC0000225u;

// The record's flags go to CNG as they are, so the shared flag must have CNG's value.
static_assert(Q_CRYPT::HASH_REUSABLE_FLAG == BCRYPT_HASH_REUSABLE_FLAG);

std::uint32_t status_of(NTSTATUS status)
{
    return static_cast<std::uint32_t>(status);
}

BCRYPT_ALG_HANDLE provider_of(void* h)
{
    return static_cast<BCRYPT_ALG_HANDLE>(h);
}

BCRYPT_HASH_HANDLE hash_of(void* h)
{
    return static_cast<BCRYPT_HASH_HANDLE>(h);
}

// A length the provider reports, stored only when it lies in least..most.
std::uint32_t length_property(const Q_CRYPT& c, LPCWSTR name, DWORD least, DWORD most, std::uint32_t* length)
{
    DWORD value = 0;
    ULONG written = 0;
    const NTSTATUS status =
        BCryptGetProperty(provider_of(c.h_prov), name, reinterpret_cast<PUCHAR>(&value), sizeof(value), &written, 0);
    if (status != 0)
        return status_of(status);
    // A value outside the range is refused as an invalid parameter, and the field keeps its
    // earlier value.
    if (value < least || value > most)
        return status_of(STATUS_INVALID_PARAMETER);
    *length = value;
    return 0;
}

} // namespace

std::uint32_t crypt_system::open_provider(Q_CRYPT& c)
{
    if (c.alg_id >= ALG_COUNT)
        return STATUS_NOT_FOUND_VALUE;
    BCRYPT_ALG_HANDLE provider = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&provider, ALG_ID_WIDE[c.alg_id], nullptr, c.flags);
    if (status != 0)
        return status_of(status);
    c.h_prov = provider;
    return 0;
}

std::uint32_t crypt_system::query_object_length(Q_CRYPT& c)
{
    // Any object length is accepted, 0 included.
    return length_property(c, BCRYPT_OBJECT_LENGTH, 0, MAXDWORD, &c.obj_length);
}

std::uint32_t crypt_system::query_digest_length(Q_CRYPT& c)
{
    // The upper bound keeps a reported digest within the area that UNKNOWN_DIGEST_LENGTH
    // guarantees.
    return length_property(c, BCRYPT_HASH_LENGTH, 1, UNKNOWN_DIGEST_LENGTH, &c.txt_length);
}

void* crypt_system::allocate_zeroed(std::uint64_t bytes, std::uint32_t* status)
{
    // The last error is cleared so a failed calloc cannot report an unrelated earlier error; 0
    // afterwards becomes ERROR_NOT_ENOUGH_MEMORY.
    SetLastError(0);
    void* block = std::calloc(1, bytes);
    if (!block) {
        const DWORD error = GetLastError();
        *status = error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    return block;
}

void crypt_system::free_wiped(void* block, std::uint64_t bytes)
{
    SecureZeroMemory(block, bytes);
    std::free(block);
}

// The object region of the block holds the provider's own state.
std::uint32_t crypt_system::create_context(Q_CRYPT& c, std::uint64_t i)
{
    // The objects start after the digest pointers and the handles, the layout allocate_block
    // makes.
    std::uint8_t* obj = reinterpret_cast<std::uint8_t*>(c.txt_hashes) + 2 * c.ptr_length;
    BCRYPT_HASH_HANDLE hash = nullptr;
    const NTSTATUS status =
        BCryptCreateHash(provider_of(c.h_prov), &hash, obj + i * c.obj_length, c.obj_length, nullptr, 0, c.flags);
    if (status != 0)
        return status_of(status);
    c.ctx[i] = hash;
    return 0;
}

void crypt_system::destroy_context(Q_CRYPT& c, std::uint64_t i)
{
    BCryptDestroyHash(hash_of(c.ctx[i]));
}

// The provider takes 32-bit counts: longer data goes in pieces, so nothing
// past 4 GiB is silently dropped.
std::uint32_t crypt_system::hash_data(Q_CRYPT& c, std::uint64_t i, const void* data, std::uint64_t length)
{
    // BCryptHashData takes a non-const pointer; the data is only read.
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    do {
        // Pieces are at most 2 GiB. For example, 5 GiB goes in as 2, 2 and 1 GiB. The do-while
        // still makes one call when the length is 0, with a possibly null pointer and a piece of
        // 0.
        const ULONG piece = length > 0x80000000u ? 0x80000000u : static_cast<ULONG>(length);
        const NTSTATUS status = BCryptHashData(hash_of(c.ctx[i]), bytes, piece, 0);
        if (status != 0)
            return status_of(status);
        bytes += piece;
        length -= piece;
    } while (length > 0);
    return 0;
}

std::uint32_t crypt_system::invalid_argument_status()
{
    return status_of(STATUS_INVALID_PARAMETER);
}

// A reusable hash object starts over by itself once finished; without the
// flag it stays finished until the next init.
std::uint32_t crypt_system::finish_context(Q_CRYPT& c, std::uint64_t i)
{
    // The digest goes to this context's own area in the block, txt_length bytes long.
    return status_of(BCryptFinishHash(hash_of(c.ctx[i]), c.txt_hashes[i], c.txt_length, 0));
}

void crypt_system::close_provider(Q_CRYPT& c)
{
    BCryptCloseAlgorithmProvider(provider_of(c.h_prov), 0);
}
