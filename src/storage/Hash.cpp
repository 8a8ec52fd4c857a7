#include "storage/Hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace {

// The name OpenSSL fetches the digest by, which is also the one users know.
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
        void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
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
