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
