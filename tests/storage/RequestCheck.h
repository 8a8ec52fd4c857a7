#pragma once

#include <string>
#include <utility>
#include <vector>

// What a test server makes of the raw bytes of one request, to check the
// request independently of the code that built it.
struct ReceivedRequest {
    std::string verb;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The value of the first header of that name (any letter case), or "".
    std::string header(const std::string& name) const;
};

// Splits a request at CR LF; returns false when it is not one well-formed request.
bool parseRequest(const std::string& raw, ReceivedRequest& request);

// Base64 of HMAC-SHA1, computed through OpenSSL's EVP_MAC and BIO interfaces
// (another route than the code under test takes).
std::string referenceSignature(const std::string& secret, const std::string& stringToSign);

// The Authorization value a service would expect for this request as received:
// "AWS " + keyId + ":" + the signature over verb, Content-MD5, Content-Type,
// Date and target as they arrived.
std::string recomputedAuthorization(const ReceivedRequest& request, const std::string& keyId,
                                    const std::string& secret);
