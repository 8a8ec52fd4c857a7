#pragma once

#include "storage/SigningV4.h"

#include <ctime>
#include <string>

// Query-string authentication: a GET of one object that anyone holding the URL
// may send until it expires, without keys of their own. Pure functions; the
// query they return carries the access key id and a signature, never the secret.

// Signature Version 2: "AWSAccessKeyId=<id>&Expires=<expires>&Signature=<sig>",
// the signature (Base64 of HMAC-SHA1, percent-encoded for the query) over
// "GET\n\n\n<expires>\n<resource>". expires: the moment it stops working, in
// seconds since 1970-01-01 UTC. resource: "/bucket/key" with the key as the
// request path carries it (so as the server decodes and signs it).
std::string presignedQueryV2(const std::string& accessKeyId, const std::string& secretKey, const std::string& resource,
                             std::time_t expires);

// The longest a Signature Version 4 link may last: seven days.
inline constexpr int MaxPresignV4Seconds = 7 * 24 * 3600;

// Signature Version 4: "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=...
// &X-Amz-Date=...&X-Amz-Expires=<seconds>&X-Amz-SignedHeaders=host&X-Amz-Signature=...",
// each value percent-encoded, signed at when over a GET of path (as it goes on the
// wire) with the Host header host (exactly what the fetching client will send) and
// UNSIGNED-PAYLOAD. seconds: 1 to MaxPresignV4Seconds, which S3 enforces.
std::string presignedQueryV4(const TSigV4Key& key, const std::string& host, const std::string& path, std::time_t when,
                             int seconds);
