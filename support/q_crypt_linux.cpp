#include "support/q_crypt_system.h"

#include <cerrno>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

constexpr std::uint32_t ALG_COUNT = sizeof(Q_CRYPT_ALG_ID) / sizeof(Q_CRYPT_ALG_ID[0]);
// Status reported when OpenSSL failed without queueing an error code.
constexpr std::uint32_t UNSPECIFIED_FAILURE = 0xFFFFFFFFu;

static_assert(crypt_system::UNKNOWN_DIGEST_LENGTH >= EVP_MAX_MD_SIZE);

// The earliest queued OpenSSL error as the status of a failed call. The
// queue is emptied as well: it is per thread, and a stale entry would make
// the next SSL_get_error on this reader thread report a TLS failure.
std::uint32_t take_openssl_status()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const std::uint32_t status = static_cast<std::uint32_t>(code);
    return status != 0 ? status : UNSPECIFIED_FAILURE;
}

EVP_MD* digest_of(void* provider)
{
    return static_cast<EVP_MD*>(provider);
}

EVP_MD_CTX* context_of(void* context)
{
    return static_cast<EVP_MD_CTX*>(context);
}

} // namespace

// The provider handle is the fetched digest. Fetching takes no flags, so the
// reusable flag cannot be refused here and the first attempt keeps it; the
// flag's meaning lives in finish_context instead.
std::uint32_t crypt_system::open_provider(Q_CRYPT& c)
{
    const char* name = c.alg_id < ALG_COUNT ? Q_CRYPT_ALG_ID[c.alg_id] : nullptr;
    if (name)
        c.h_prov = EVP_MD_fetch(nullptr, name, nullptr);
    return c.h_prov ? 0 : take_openssl_status();
}

// OpenSSL allocates each EVP_MD_CTX and its provider state itself and keeps
// their size private, so no hash object can live in our block: the object
// length is 0 and the obj region is empty. The region stays in the layout
// (and in all_length) so the offsets are those of a provider that does take
// caller memory for its objects. What can be asked of the digest here is
// whether a provider stands behind it to hold that state at all.
std::uint32_t crypt_system::query_object_length(Q_CRYPT& c)
{
    c.obj_length = 0;
    return EVP_MD_get0_provider(digest_of(c.h_prov)) ? 0 : UNSPECIFIED_FAILURE;
}

std::uint32_t crypt_system::query_digest_length(Q_CRYPT& c)
{
    const int size = EVP_MD_get_size(digest_of(c.h_prov));
    if (size <= 0 || static_cast<std::uint32_t>(size) > UNKNOWN_DIGEST_LENGTH)
        return take_openssl_status();
    c.txt_length = static_cast<std::uint32_t>(size);
    return 0;
}

void* crypt_system::allocate_zeroed(std::uint64_t bytes, std::uint32_t* status)
{
    errno = 0;
    void* block = std::calloc(1, bytes);
    if (!block)
        *status = errno != 0 ? static_cast<std::uint32_t>(errno) : static_cast<std::uint32_t>(ENOMEM);
    return block;
}

void crypt_system::free_wiped(void* block, std::uint64_t bytes)
{
    OPENSSL_cleanse(block, bytes);
    std::free(block);
}

std::uint32_t crypt_system::create_context(Q_CRYPT& c, std::uint64_t i)
{
    c.ctx[i] = EVP_MD_CTX_new();
    if (c.ctx[i] && EVP_DigestInit_ex2(context_of(c.ctx[i]), digest_of(c.h_prov), nullptr) == 1)
        return 0;
    const std::uint32_t status = take_openssl_status();
    EVP_MD_CTX_free(context_of(c.ctx[i]));
    c.ctx[i] = nullptr;
    return status;
}

void crypt_system::destroy_context(Q_CRYPT& c, std::uint64_t i)
{
    EVP_MD_CTX_free(context_of(c.ctx[i]));
}

// The length goes to OpenSSL whole: cutting it to 32 bits, as a 32-bit
// provider interface would, silently drops data past 4 GiB.
std::uint32_t crypt_system::hash_data(Q_CRYPT& c, std::uint64_t i, const void* data, std::uint64_t length)
{
    return EVP_DigestUpdate(context_of(c.ctx[i]), data, length) == 1 ? 0 : take_openssl_status();
}

std::uint32_t crypt_system::invalid_argument_status()
{
    return take_openssl_status();
}

// With the reusable flag a finished context starts over at once, ready for
// the next message, as a reusable hash object does; without it the context
// stays finished until the next init.
std::uint32_t crypt_system::finish_context(Q_CRYPT& c, std::uint64_t i)
{
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_of(c.ctx[i]), c.txt_hashes[i], &written) != 1)
        return take_openssl_status();
    if ((c.flags & Q_CRYPT::HASH_REUSABLE_FLAG) &&
        EVP_DigestInit_ex2(context_of(c.ctx[i]), digest_of(c.h_prov), nullptr) != 1)
        return take_openssl_status();
    return 0;
}

void crypt_system::close_provider(Q_CRYPT& c)
{
    EVP_MD_free(digest_of(c.h_prov));
}
