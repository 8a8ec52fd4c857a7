/*
 * Builds the signed query strings that let a plain GET of one object through without an
 * Authorization header. Both versions sign first and append the signature as the last pair, since
 * it cannot cover itself.
 */
#include "storage/Presign.h"

#include "storage/Signing.h"

#include <string_view>

std::string presignedQueryV2(const std::string& accessKeyId, const std::string& secretKey, const std::string& resource,
                             std::time_t expires) {
    // One text serves both the signature and the query, so the two cannot differ.
    const std::string expiresText = std::to_string(expires);
    // The Expires value takes the place of the Date in the string to sign.
    const std::string signature = signatureOf(secretKey, stringToSign("GET", "", "", expiresText, resource));
    return wireQueryText({{"AWSAccessKeyId", accessKeyId}, {"Expires", expiresText}, {"Signature", signature}});
}

std::string presignedQueryV4(const TSigV4Key& key, const std::string& host, const std::string& path, std::time_t when,
                             int seconds) {
    // The scope, X-Amz-Date and the signature all use this one timestamp; they must agree for the
    // signature to hold.
    const std::string amzDate = amzDateTime(when);
    TSigV4Request request;
    request.verb = "GET";
    request.path = path;
    // In the canonical order already, so the wire's order is the one signed.
    request.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                     {"X-Amz-Credential", key.accessKeyId + "/" + credentialScope(amzDate, key)},
                     {"X-Amz-Date", amzDate},
                     {"X-Amz-Expires", std::to_string(seconds)},
                     {"X-Amz-SignedHeaders", "host"}};
    // Must stay in step with X-Amz-SignedHeaders above, which names just this header.
    request.headers = {{"host", host}};
    request.payloadHash = UnsignedPayload;
    const std::string signature = signatureV4(key, amzDate, canonicalRequest(request));
    request.query.emplace_back("X-Amz-Signature", signature);
    return wireQueryText(request.query);
}
