#pragma once

#include <ctime>
#include <string>

// What every request carries to prove who sent it: the Date text and the
// HMAC-SHA1 signature over a five-field string. Pure functions, no failures.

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

// Raw 20-byte HMAC-SHA1 digest of message under key (keys over 64 bytes are
// hashed first, as RFC 2104 says).
std::string hmacSha1(const std::string& key, const std::string& message);
// Standard Base64 with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// Base64 of the HMAC-SHA1: always 28 characters ending in "=".
std::string signatureOf(const std::string& secretKey, const std::string& stringToSign);
