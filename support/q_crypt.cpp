/*
 * Runs the steps every platform shares for Q_CRYPT. init opens a provider, sizes and allocates the
 * one block, and creates each context. hash feeds data to one context, finish writes every digest,
 * and release undoes it all. Each system call goes through crypt_system, and each failure is
 * reported with the text of the call that failed. A failed init leaves the record released, and
 * initialized becomes 1 only once every context exists, which hash and finish check.
 */
#include "support/q_crypt.h"

#include "shell/console.h"
#include "support/q_crypt_system.h"

const char* const Q_CRYPT_ALG_ID[7] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

namespace {

// One zero-filled block: digest pointers, context handles, context objects,
// digests.
std::uint32_t allocate_block(Q_CRYPT& c)
{
    c.ptr_length = c.ctx_count * sizeof(void*);
    // Per context: txt_length digest bytes plus 16 for its digest pointer and handle (two 8-byte
    // pointers on a 64-bit build), then obj_length bytes of object. For example, one SHA1 context
    // with obj_length 300 needs 1 × 36 + 300 = 336 bytes.
    c.all_length = c.ctx_count * (c.txt_length + 16) + c.ctx_count * c.obj_length;
    std::uint32_t status = 0;
    void* block = crypt_system::allocate_zeroed(c.all_length, &status);
    if (!block)
        return status;
    std::uint8_t* bytes = static_cast<std::uint8_t*>(block);
    // The objects start after both pointer arrays; the Windows create_context computes the same
    // offset.
    std::uint8_t* obj = bytes + 2 * c.ptr_length;
    c.txt_hashes = static_cast<std::uint8_t**>(block);
    c.ctx = reinterpret_cast<void**>(bytes + c.ptr_length);
    // The first digest follows the last object; the other digest pointers are set after the
    // contexts exist.
    c.txt_hashes[0] = obj + c.ctx_count * c.obj_length;
    return 0;
}

// Each destroyed slot is nulled so a later release does not destroy it again.
void destroy_contexts_newest_first(Q_CRYPT& c, std::uint64_t count)
{
    while (count > 0) {
        --count;
        crypt_system::destroy_context(c, count);
        c.ctx[count] = nullptr;
    }
}

} // namespace

std::uint32_t Q_CRYPT::init(std::uint32_t alg)
{
    // Starting from release makes a second init on a running record free everything first.
    release();
    flags = HASH_REUSABLE_FLAG;
    alg_id = alg;
    ctx_count = 1;

    std::uint32_t status = crypt_system::open_provider(*this);
    if (status != 0) {
        // The provider refused the reusable flag; the second attempt opens it without the flag.
        flags &= ~HASH_REUSABLE_FLAG;
        status = crypt_system::open_provider(*this);
    }
    if (status != 0)
        return report_error(status, "BCryptOpenAlgorithmProvider(&h_prov, Q_CRYPT_ALG_ID[alg_id], NULL, flags)");

    obj_length = 0;
    status = crypt_system::query_object_length(*this);
    if (status != 0)
        return report_error(status, "BCryptGetProperty(h_prov, BCRYPT_OBJECT_LENGTH, (byte *)&obj_length_all, "
                                    "obj_length_size, &obj_length_size, 0)");

    status = crypt_system::query_digest_length(*this);
    if (status != 0) {
        report_error(status, "BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (byte *)&txt_length, "
                             "txt_length_size, &txt_length_size, 0)");
        // The digest length is not fatal: 256 bytes leave room for any digest, and init goes on.
        txt_length = crypt_system::UNKNOWN_DIGEST_LENGTH;
    }

    status = allocate_block(*this);
    if (status != 0)
        return report_error(status, "Q_CRYPT::init(){ txt_hashes = malloc(all_length); }");

    for (std::uint64_t i = 0; i < ctx_count; ++i) {
        status = crypt_system::create_context(*this, i);
        if (status != 0) {
            report_error(status, "BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, flags)");
            // Only the i contexts made so far exist; they go before release frees the block they
            // may live in.
            destroy_contexts_newest_first(*this, i);
            release();
            return status;
        }
    }

    for (std::uint64_t i = 1; i < ctx_count; ++i)
        txt_hashes[i] = txt_hashes[i - 1] + txt_length;
    initialized = 1;
    return 0;
}

std::uint32_t Q_CRYPT::hash(std::uint64_t index, const void* data, std::uint64_t length)
{
    if (initialized != 1)
        return 0;
    // A null pointer is accepted only with a length of 0.
    const std::uint32_t status = index >= ctx_count || (!data && length != 0)
                                     ? crypt_system::invalid_argument_status()
                                     : crypt_system::hash_data(*this, index, data, length);
    if (status != 0)
        return report_error(status, "BCryptHashData(ctx[index], data, (ULONG)length, 0)");
    return 0;
}

std::uint32_t Q_CRYPT::finish()
{
    if (initialized != 1)
        return 0;
    std::uint32_t first_failure = 0;
    // Every context is finished even after a failure, but only the first failure is reported.
    for (std::uint64_t i = 0; i < ctx_count; ++i) {
        const std::uint32_t status = crypt_system::finish_context(*this, i);
        if (status != 0 && first_failure == 0)
            first_failure = report_error(status, "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)");
    }
    return first_failure;
}

void Q_CRYPT::release()
{
    initialized = 0;
    // Contexts go before the block and the provider, since on Windows their objects live in the
    // block.
    if (ctx) {
        for (std::uint64_t i = 0; i < ctx_count; ++i)
            if (ctx[i])
                crypt_system::destroy_context(*this, i);
    }
    if (txt_hashes)
        crypt_system::free_wiped(txt_hashes, all_length);
    if (h_prov)
        crypt_system::close_provider(*this);

    all_length = 0;
    ptr_length = 0;
    obj_length = 0;
    ctx = nullptr;
    h_prov = nullptr;
    flags = 0;
    alg_id = 0;
    txt_hashes = nullptr;
    txt_length = 0;
    ctx_count = 0;
}
