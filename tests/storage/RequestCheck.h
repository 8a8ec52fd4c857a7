#pragma once

#include "support/RawRequest.h"

#include <string>

// Base64 of HMAC-SHA1, computed through OpenSSL's EVP_MAC and BIO interfaces
// (another route than the code under test takes).
std::string referenceSignature(const std::string& secret, const std::string& stringToSign);

// The Authorization value a service would expect for this request as received:
// "AWS " + keyId + ":" + the signature over verb, Content-MD5, Content-Type,
// Date and target as they arrived.
std::string recomputedAuthorization(const RawRequest& request, const std::string& keyId, const std::string& secret);

// Base64 of bytes through OpenSSL's EVP_EncodeBlock.
std::string base64(const std::string& bytes);

// Lower-case hex SHA-256 through OpenSSL's EVP_Q_digest.
std::string referenceSha256Hex(const std::string& bytes);

// The Authorization value a service that verifies Signature Version 4 would
// expect for this request as received: the canonical request rebuilt from its
// verb, its target (path decoded and encoded once, query sorted), the headers
// its Authorization line names and its x-amz-content-sha256, signed for the
// region and service "s3" at its x-amz-date, with HMACs through EVP_Q_mac.
// Empty when the request carries no V4 Authorization line.
std::string recomputedAuthorizationV4(const RawRequest& request, const std::string& keyId, const std::string& secret,
                                      const std::string& region);
