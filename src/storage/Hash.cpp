/*
 * Wraps OpenSSL's digest contexts: the constructor starts one, addData feeds it, and result
 * finishes it and starts it again with the same algorithm. digestOf is the one place where an
 * algorithm is turned into OpenSSL's, so a new enum value needs its case there.
 */
#include "storage/Hash.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace {

const EVP_MD* digestOf(THashAlgorithm algorithm) {
    switch (algorithm) {
    case THashAlgorithm::Md5:
        return EVP_md5();
    case THashAlgorithm::Sha1:
        return EVP_sha1();
    case THashAlgorithm::Sha256:
        return EVP_sha256();
    }
    // Reached only by a value that is none of the enumerators.
    return EVP_sha256();
}

} // namespace

struct THash::TContext {
    struct TFree {
        void operator()(EVP_MD_CTX* digestContext) const { EVP_MD_CTX_free(digestContext); }
    };
    std::unique_ptr<EVP_MD_CTX, TFree> context{EVP_MD_CTX_new()};
};

THash::THash(THashAlgorithm algorithm) : m_algorithm(algorithm), m_context(std::make_unique<TContext>()) {
    // Only an exhausted allocator or a crippled OpenSSL fails here; a checksum
    // that silently came out empty would pass for a mismatch or, worse, a match.
    if (!m_context->context || EVP_DigestInit_ex(m_context->context.get(), digestOf(algorithm), nullptr) != 1)
        throw std::runtime_error("the hash could not be set up");
}

THash::~THash() = default;
// A moved-from hash has no context left, so it may only be destroyed or assigned to.
THash::THash(THash&&) noexcept = default;
THash& THash::operator=(THash&&) noexcept = default;

void THash::addData(std::string_view bytes) {
    if (!bytes.empty())
        EVP_DigestUpdate(m_context->context.get(), bytes.data(), bytes.size());
}

std::string THash::result() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = m_context->context.get();
    // A finished context takes no more data until it is initialised again, hence both calls here.
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 ||
        EVP_DigestInit_ex(context, digestOf(m_algorithm), nullptr) != 1)
        throw std::runtime_error("the hash could not be computed");
    // The length is passed because a raw digest may contain zero bytes; it is 16, 20 or 32.
    return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string THash::hash(std::string_view bytes, THashAlgorithm algorithm) {
    THash hash(algorithm);
    hash.addData(bytes);
    return hash.result();
}

std::size_t THash::digestSize(THashAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(digestOf(algorithm)));
}
