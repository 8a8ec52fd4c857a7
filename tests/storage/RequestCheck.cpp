/*
 * Recomputes the Authorization value a client should have sent, in the older "AWS key:signature"
 * form and in AWS Signature Version 4, from the request as it arrived and a known secret. Both
 * forms build a string to sign from the request line and headers, then run OpenSSL's HMAC over it.
 * The V4 path also takes the list of signed headers from the request's own Authorization, while
 * key ID, secret and region come from the caller, so a client that used other ones gets a
 * different line. The functions share no state, and an OpenSSL digest or MAC failure shows as an
 * empty string.
 */
#include "RequestCheck.h"

#include "base/ByteText.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cctype>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// High half first, so the byte 0xAF becomes "af". The digits are lower case because V4 hashes and
// signatures are compared as text.
std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

// Returns the raw 32 bytes, not hex, since the V4 key derivation feeds each result in as the next
// key.
std::string hmacSha256(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac,
                  &macLength) == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(mac), macLength);
}

std::string decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only when both hex digits are there, so "%41" becomes "A" while a
        // trailing "%4" is copied as it stands. A '+' also stays a plus and is not turned into a
        // space.
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
            hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string encoded(const std::string& bytes, bool keepSlash) {
    std::ostringstream out;
    for (const char c : bytes) {
        // Without the cast, bytes from 0x80 up could be negative, which std::isalnum doesn't allow
        // and which would index outside the digits.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out << c;
        } else {
            static const char digits[] = "0123456789ABCDEF";
            out << '%' << digits[b >> 4] << digits[b & 15];
        }
    }
    return out.str();
}

// The value of one "Name=value" part of a V4 Authorization line.
std::string authorizationPart(const std::string& authorization, const std::string& name) {
    // The value runs to the next comma or the end of the line: "SignedHeaders=host;x-amz-date,
    // Signature=..." gives "host;x-amz-date". An absent name gives an empty string.
    const std::size_t at = authorization.find(name + "=");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + name.size() + 1;
    const std::size_t end = authorization.find(',', start);
    return authorization.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Frees the whole chain from its head, so one owner covers both the base64 filter and the memory
// BIO.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

} // namespace

// HMAC-SHA1 of the string to sign, in base64: the 20 bytes of the MAC become 28 characters.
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
    // Without this flag the filter would add a newline, and the signature would no longer match a
    // header value.
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    // The filter holds back an incomplete group of three bytes until the flush. 20 bytes leave two
    // over, so the last four characters, padding included, come only then.
    BIO_write(chain.get(), mac, static_cast<int>(macLength));
    (void)BIO_flush(chain.get());
    BUF_MEM* memory = nullptr;
    // The buffer still belongs to the memory BIO, so it is copied into the result before the chain
    // is freed.
    BIO_get_mem_ptr(chain.get(), &memory);
    return std::string(memory->data, memory->length);
}

std::string recomputedAuthorization(const RawRequest& request, const std::string& keyId, const std::string& secret) {
    // The target goes in exactly as received, query included, with no decoding or sorting as in
    // V4.
    const std::string stringToSign = request.verb + "\n" + request.header("Content-MD5") + "\n" +
                                     request.header("Content-Type") + "\n" + request.header("Date") + "\n" +
                                     request.target;
    return "AWS " + keyId + ":" + referenceSignature(secret, stringToSign);
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 9, and the resize then drops the NUL to leave 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string referenceSha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "SHA256", nullptr, bytes.data(), bytes.size(), digest, &length) != 1)
        return {};
    return hexOf(digest, length);
}

std::string recomputedAuthorizationV4(const RawRequest& request, const std::string& keyId, const std::string& secret,
                                      const std::string& region) {
    const std::string authorization = request.header("Authorization");
    // Any other scheme gives an empty result, as there is no signed header list to work from.
    if (authorization.rfind("AWS4-HMAC-SHA256 ", 0) != 0)
        return {};
    const std::string signedHeaders = authorizationPart(authorization, "SignedHeaders");
    const std::string amzDate = request.header("x-amz-date");

    const std::size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    std::vector<std::string> query;
    if (question != std::string::npos) {
        std::istringstream parts(request.target.substr(question + 1));
        for (std::string part; std::getline(parts, part, '&');) {
            const std::size_t equals = part.find('=');
            // Decoding and encoding again brings different spellings to one form: "%2f" and a bare
            // "/" both end as "%2F". A parameter without '=' gets an empty value, so "uploads"
            // becomes "uploads=".
            const std::string name = decoded(part.substr(0, equals));
            const std::string value = equals == std::string::npos ? std::string() : decoded(part.substr(equals + 1));
            query.push_back(encoded(name, false) + "=" + encoded(value, false));
        }
    }
    // The canonical query has to be in sorted order, whatever order the client sent.
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const std::string& pair : query)
        canonicalQuery += (canonicalQuery.empty() ? "" : "&") + pair;

    // Headers follow the order of the client's own SignedHeaders list. Each line ends in a
    // newline, and the extra one added below makes the blank line before that list.
    std::string canonicalHeaders;
    std::istringstream names(signedHeaders);
    for (std::string name; std::getline(names, name, ';');)
        canonicalHeaders += name + ":" + request.header(name) + "\n";

    // The payload hash is the one the request states in x-amz-content-sha256; the body isn't
    // hashed here.
    const std::string canonical = request.verb + "\n" + (path.empty() ? "/" : encoded(decoded(path), true)) + "\n" +
                                  canonicalQuery + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" +
                                  request.header("x-amz-content-sha256");
    const std::string scope = amzDate.substr(0, 8) + "/" + region + "/s3/aws4_request";
    const std::string stringToSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + referenceSha256Hex(canonical);
    // The key is derived inside out: date, region, service, then the closing literal. The date is
    // the first eight characters of x-amz-date, "20240101" for "20240101T000000Z", and must be the
    // same as in the scope.
    const std::string key = hmacSha256(
        hmacSha256(hmacSha256(hmacSha256("AWS4" + secret, amzDate.substr(0, 8)), region), "s3"), "aws4_request");
    const std::string signature = hmacSha256(key, stringToSign);
    return "AWS4-HMAC-SHA256 Credential=" + keyId + "/" + scope + ", SignedHeaders=" + signedHeaders +
           ", Signature=" + hexOf(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}
