#include "RequestCheck.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <memory>

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

} // namespace

std::string ReceivedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return {};
}

bool parseRequest(const std::string& raw, ReceivedRequest& request) {
    request = {};
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headEnd + 2) {
        const std::size_t lineEnd = raw.find("\r\n", lineStart);
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            const std::size_t a = line.find(' ');
            const std::size_t b = line.rfind(' ');
            if (a == std::string::npos || b == a)
                return false;
            request.verb = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            request.version = line.substr(b + 1);
            first = false;
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            return false;
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    request.body = raw.substr(headEnd + 4);
    return true;
}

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

std::string recomputedAuthorization(const ReceivedRequest& request, const std::string& keyId,
                                    const std::string& secret) {
    const std::string stringToSign = request.verb + "\n" + request.header("Content-MD5") + "\n" +
                                     request.header("Content-Type") + "\n" + request.header("Date") + "\n" +
                                     request.target;
    return "AWS " + keyId + ":" + referenceSignature(secret, stringToSign);
}
