#pragma once

#include "storage/NameValues.h"

#include <ctime>
#include <string>

// What every Signature Version 2 request carries to prove who sent it: the Date
// text and the HMAC-SHA1 signature over a five-field string. Pure functions; only
// a broken OpenSSL makes the signature throw (see hmac in storage/Hash.h).

// "Tue, 4 Mar 2008 09:05:03 +0100": when as local time, English day and month
// names, 24-hour clock, day of month without a leading zero, then the zone offset
// in force at that moment.
std::string RequestDateText(std::time_t when);

// Sign and four digits ("+0100", "-0330") of the local zone, asked of the C
// library anew on every call: for the present moment, or for the given one.
std::string ZoneOffsetText();
std::string ZoneOffsetText(std::time_t at);
// The same format for an offset east of Greenwich in minutes (west is negative).
std::string formatZoneOffset(long offsetMinutes);

// verb LF contentMd5 LF contentType LF date LF resource: empty fields keep their LFs.
std::string stringToSign(const std::string& verb, const std::string& contentMd5, const std::string& contentType,
                         const std::string& date, const std::string& resource);

// The part of the V2 string to sign's resource that follows the path: "" when the query
// names none of S3's sub-resources, else "?" + those pairs sorted by name, each "name" or
// "name=value" (value as given, not encoded), joined by "&". Pairs outside the table are left out.
// The table is S3's own: acl, cors, delete, lifecycle, location, logging, notification,
// partNumber, policy, requestPayment, tagging, torrent, uploadId, uploads, versionId,
// versioning, versions, website and the six response-* overrides; names match exactly
// (letter case included). Sorting is by byte order of the name and stable, so repeats
// keep their given order. An empty value is written bare: "uploads" and "uploads=" are
// the same pair here and both sign as "?uploads", which is how S3 itself writes them.
std::string v2SubResourceSuffix(const TNameValues& query);
// Standard Base64 with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// Base64 of the HMAC-SHA1 of stringToSign under secretKey: always 28 characters ending in "=".
std::string signatureOf(const std::string& secretKey, const std::string& stringToSign);
