#pragma once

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

// Standard Base64 with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// Base64 of the HMAC-SHA1 of stringToSign under secretKey: always 28 characters ending in "=".
std::string signatureOf(const std::string& secretKey, const std::string& stringToSign);
