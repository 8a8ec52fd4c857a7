#pragma once

#include "storage/NameValues.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// AWS Signature Version 4, as S3 and the services signed the same way want it.
// Pure functions: the time, the keys and the request go in, text comes out.
// SHA-256 and HMAC-SHA256 are storage/Hash.h's, which throws only if OpenSSL fails.

// What of a request the signature covers.
struct TSigV4Request {
    std::string verb;
    // The request target's path as it goes on the wire, before any "?".
    std::string path;
    // The query's names and values as text (not yet percent-encoded), in any order.
    TNameValues query;
    // The headers to sign with their values as sent; names in any letter case.
    TNameValues headers;
    // Lower-case hex SHA-256 of the body, or UnsignedPayload.
    std::string payloadHash;
};

// Whose key signs, and for which region and service.
struct TSigV4Key {
    std::string accessKeyId;
    std::string secretKey;
    std::string region;
    std::string service;
};

// The payload hash that vouches for no body bytes (allowed over TLS, which keeps
// the body intact on its way).
inline constexpr const char* UnsignedPayload = "UNSIGNED-PAYLOAD";

std::string sha256Hex(std::string_view bytes);
std::string lowerHex(std::string_view bytes);

// The UTC time as the signature names it: "20130524T000000Z".
std::string amzDateTime(std::time_t when);

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex
// digits; "/" as well unless keepSlash.
std::string uriEncode(std::string_view bytes, bool keepSlash);
// Each "%" with two hex digits as the byte they name; any other "%" stays.
std::string percentDecode(std::string_view text);

// The path as S3 signs it: undone once, then encoded once with "/" kept, so a
// name sent as "a%20b" or as "a b" signs as "a%20b"; an empty path is "/".
std::string canonicalUri(std::string_view path);
// The query as it goes on the wire after the "?": each name and value through
// uriEncode(x, false), "name=value" or, for an empty value, the name alone (S3
// writes its sub-resources so: "uploads", "delete"), in the given order, joined
// by "&"; "" for no pairs. The same pairs sign as canonicalQuery, which writes
// the bare name as "name=": both readings are one query to S3.
std::string wireQueryText(const TNameValues& query);
// The same pairs sorted by encoded name, then value; a name without a value
// reads "name=".
std::string canonicalQuery(const TNameValues& query);
// "name:value\n" per header: names lower-cased and sorted, values trimmed and
// their inner runs of blanks made one; headers of one name joined by ",".
std::string canonicalHeaders(const TNameValues& headers);
// The lower-cased, sorted names joined by ";".
std::string signedHeaders(const TNameValues& headers);

std::string canonicalRequest(const TSigV4Request& request);
// "20130524/us-east-1/s3/aws4_request" for amzDate "20130524T000000Z".
std::string credentialScope(const std::string& amzDate, const TSigV4Key& key);
std::string stringToSignV4(const std::string& amzDate, const TSigV4Key& key, const std::string& canonical);
// HMAC chain from "AWS4" + secret over the date, the region, the service and "aws4_request".
std::string signingKeyV4(const TSigV4Key& key, const std::string& amzDate);
// Lower-case hex of the signature over the canonical request.
std::string signatureV4(const TSigV4Key& key, const std::string& amzDate, const std::string& canonical);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...": the
// value of the Authorization header for request as it stands.
std::string authorizationV4(const TSigV4Request& request, const TSigV4Key& key, const std::string& amzDate);

// An S3 request signed at when: its headers gain "x-amz-content-sha256" (the
// payload hash) and "x-amz-date". Returns the three header lines to send after
// the request's own, "x-amz-content-sha256: ...", "x-amz-date: ..." and
// "Authorization: ...".
std::vector<std::string> s3SignatureLines(TSigV4Request request, const TSigV4Key& key, std::time_t when);
