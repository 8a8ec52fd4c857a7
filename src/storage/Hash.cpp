#include "storage/Hash.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <stdexcept>

namespace {

// The name OpenSSL fetches the digest by (and EVP_MAC's parameters name it by),
// which is also the one users know.
const char* nameOf(THashAlgorithm algorithm) {
    switch (algorithm) {
    case THashAlgorithm::Md5:
        return "MD5";
    case THashAlgorithm::Sha1:
        return "SHA1";
    case THashAlgorithm::Sha256:
        return "SHA256";
    }
    return "SHA256";
}

// The built-in description, which needs no provider: its size holds even where
// the digest itself is refused.
const EVP_MD* builtInDigestOf(THashAlgorithm algorithm) {
    switch (algorithm) {
    case THashAlgorithm::Md5:
        return EVP_md5();
    case THashAlgorithm::Sha1:
        return EVP_sha1();
    case THashAlgorithm::Sha256:
        return EVP_sha256();
    }
    return EVP_sha256();
}

struct TMacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct TMacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
// OpenSSL's queue of errors is per thread and read by the TLS calls that come
// next on it: one left behind would fail a healthy connection.
void forgetOpenSslErrors() {
    ERR_clear_error();
}

std::string unavailableText(THashAlgorithm algorithm) {
    forgetOpenSslErrors();
    // MD5 is the one a FIPS configuration takes away; for the others it would
    // be a crippled installation, and guessing at FIPS would mislead.
    const char* why = algorithm == THashAlgorithm::Md5 ? " (FIPS mode?)" : "";
    return std::string(nameOf(algorithm)) + " is not available from OpenSSL on this system" + why;
}

[[noreturn]] void failComputing(THashAlgorithm algorithm) {
    forgetOpenSslErrors();
    throw std::runtime_error(std::string("OpenSSL failed while computing the ") + nameOf(algorithm) + " digest");
}

} // namespace

struct THash::TContext {
    struct TFree {
        void operator()(EVP_MD_CTX* digestContext) const { EVP_MD_CTX_free(digestContext); }
        void operator()(EVP_MD* fetched) const { EVP_MD_free(fetched); }
    };
    // Fetched explicitly, as the default library context and its properties
    // (a FIPS system's "fips=yes") decide, so a refusal shows up here by name.
    std::unique_ptr<EVP_MD, TFree> digest;
    std::unique_ptr<EVP_MD_CTX, TFree> context{EVP_MD_CTX_new()};

    // Empty once the digest takes bytes, else why it does not.
    std::string start(THashAlgorithm algorithm) {
        if (!context) {
            forgetOpenSslErrors();
            return "OpenSSL could not allocate a digest context";
        }
        digest.reset(EVP_MD_fetch(nullptr, nameOf(algorithm), nullptr));
        if (!digest || EVP_DigestInit_ex(context.get(), digest.get(), nullptr) != 1)
            return unavailableText(algorithm);
        return {};
    }
};

THash::THash(THashAlgorithm algorithm) : m_algorithm(algorithm), m_context(std::make_unique<TContext>()) {
    if (std::string failure = m_context->start(algorithm); !failure.empty())
        throw std::runtime_error(failure);
}

THash::~THash() = default;
// A moved-from hash has no context left, so it may only be destroyed or assigned to.
THash::THash(THash&&) noexcept = default;
THash& THash::operator=(THash&&) noexcept = default;

void THash::addData(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(m_context->context.get(), bytes.data(), bytes.size()) != 1)
        failComputing(m_algorithm);
}

std::string THash::result() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = m_context->context.get();
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 ||
        EVP_DigestInit_ex(context, m_context->digest.get(), nullptr) != 1)
        failComputing(m_algorithm);
    return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string THash::hash(std::string_view bytes, THashAlgorithm algorithm) {
    THash hash(algorithm);
    hash.addData(bytes);
    return hash.result();
}

std::size_t THash::digestSize(THashAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(builtInDigestOf(algorithm)));
}

bool THash::available(THashAlgorithm algorithm) {
    return TContext().start(algorithm).empty();
}

std::string hmac(THashAlgorithm algorithm, std::string_view key, std::string_view message) {
    const std::unique_ptr<EVP_MAC, TMacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac)
        throw std::runtime_error("HMAC is not available");
    const std::unique_ptr<EVP_MAC_CTX, TMacContextFree> context(EVP_MAC_CTX_new(mac.get()));
    if (!context)
        throw std::runtime_error("the HMAC could not be set up");
    // OpenSSL takes a mutable pointer but only reads the name.
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(nameOf(algorithm)), 0),
        OSSL_PARAM_construct_end()};
    // EVP_MAC_init reads a null key as "no key given", not as the empty key, so
    // the empty key goes as a valid pointer to no bytes.
    static const unsigned char NoKeyBytes = 0;
    const auto* keyBytes = key.empty() ? &NoKeyBytes : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(context.get(), keyBytes, key.size(), parameters) != 1)
        throw std::runtime_error("the HMAC could not be keyed");
    if (!message.empty() &&
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("the HMAC could not take the message");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    std::size_t length = 0;
    if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 ||
        length != THash::digestSize(algorithm))
        throw std::runtime_error("the HMAC could not be computed");
    return {reinterpret_cast<const char*>(digest.data()), length};
}
