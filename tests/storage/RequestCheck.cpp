#include "RequestCheck.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <memory>

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

} // namespace

std::string referenceSignature(const std::string& secret, const std::string& stringToSign) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLength = 0;
    static const unsigned char emptyKey = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr,
                  secret.empty() ? static_cast<const void*>(&emptyKey) : secret.data(), secret.size(),
                  reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, sizeof mac,
                  &macLength) == nullptr)
        return {};

    std::unique_ptr<BIO, BioFree> chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_write(chain.get(), mac, static_cast<int>(macLength));
    (void)BIO_flush(chain.get());
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(chain.get(), &memory);
    return std::string(memory->data, memory->length);
}

std::string recomputedAuthorization(const RawRequest& request, const std::string& keyId, const std::string& secret) {
    const std::string stringToSign = request.verb + "\n" + request.header("Content-MD5") + "\n" +
                                     request.header("Content-Type") + "\n" + request.header("Date") + "\n" +
                                     request.target;
    return "AWS " + keyId + ":" + referenceSignature(secret, stringToSign);
}
