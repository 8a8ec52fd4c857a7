#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a store's ETag says about the bytes it holds. For an object stored from
// one PUT without KMS or a customer's key, most stores (AWS, Ceph RGW, MinIO)
// make the ETag the MD5 of its bytes; a multipart object's ETag is the MD5 of
// its parts' binary MD5s, a hyphen and the number of parts.

// The value of the response header name (any letter case) among "Name: value"
// lines, blanks trimmed; "" when it is missing.
std::string headerValue(const std::vector<std::string>& headerLines, std::string_view name);

// The ETag without its quotes, in lower case, to compare.
std::string plainETag(std::string_view etag);

// The ETag's 32 hex digits in lower case, its quotes taken off; "" when it is no
// plain MD5 (a multipart ETag, a weak one, none at all, another length).
std::string md5OfETag(std::string_view etag);

// Whether the answer names an encryption under which the ETag is not the MD5 of
// the bytes: aws:kms (or aws:kms:dsse), or a customer-provided key.
bool etagHidesMd5(const std::vector<std::string>& headerLines);

// The ETag a multipart upload of parts with these binary MD5s gets: lower-case
// hex, then "-" and the number of parts.
std::string multipartETag(const std::vector<std::string>& partMd5s);

// The number of parts a multipart ETag names ("<32 hex digits>-N", quoted or not,
// N from 1 to 10,000); 0 when the ETag is not of that form (a plain MD5, an
// opaque value some stores give, none at all).
int partCountOfETag(std::string_view etag);
