/*
 * Computes AWS Signature Version 4 in stages: the request becomes a canonical text, the hash of
 * that text goes into the string to sign, and a key derived from the secret, date, region and
 * service signs it. s3SignatureLines runs the whole path and adds the hash and time headers first,
 * so that the signature covers them. One amzDate text must serve the header, the scope, the key
 * and the string to sign, or the signature will not match. No state is kept between calls.
 */
#include "storage/SigningV4.h"

#include "base/ByteText.h"
#include "storage/Hash.h"

#include <algorithm>
#include <cstdio>

namespace {

// Used both as the first line of the string to sign and at the start of the Authorization value,
// which have to name the same algorithm.
constexpr const char* Algorithm = "AWS4-HMAC-SHA256";

// Plain ASCII ranges, so the locale has no say as it would with isalnum; bytes of 128 and above
// are not matched and get encoded.
bool isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trimmed, with every inner run of blanks as one space.
std::string canonicalValue(std::string_view value) {
    const std::string_view trimmedValue = trimmed(value, isBlank);
    std::string text;
    text.reserve(trimmedValue.size());
    bool inBlanks = false;
    for (const char c : trimmedValue) {
        // A blank is only noted here; its single space is written when the next other character
        // comes. Since the value is trimmed first, no space can end up at either end.
        if (isBlank(c)) {
            inBlanks = true;
            continue;
        }
        if (inBlanks)
            text.push_back(' ');
        inBlanks = false;
        text.push_back(c);
    }
    return text;
}

// Lower-case names with their canonical values, sorted by name; one entry per name.
TNameValues sortedHeaders(const TNameValues& headers) {
    TNameValues sorted;
    sorted.reserve(headers.size());
    for (const auto& [name, value] : headers)
        sorted.emplace_back(lowerAscii(name), canonicalValue(value));
    // Names are lower-cased before the sort so that "X-A" and "x-a" become neighbours, which the
    // merge below relies on. Stability keeps their values in the given order: 1 and then 2 merge
    // to "1,2".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    TNameValues merged;
    for (auto& header : sorted) {
        if (!merged.empty() && merged.back().first == header.first)
            merged.back().second += "," + header.second;
        else
            merged.push_back(std::move(header));
    }
    return merged;
}

TNameValues encodedPairs(const TNameValues& query) {
    TNameValues encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query)
        encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    return encoded;
}

std::string joinedPairs(const TNameValues& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty())
            text.push_back('&');
        // The "=" is written even for an empty value, as the canonical query needs it;
        // wireQueryText leaves it out.
        text += name + "=" + value;
    }
    return text;
}

} // namespace

std::string lowerHex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 would be negative and its shift would index
        // before the digits.
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(Digits[byte >> 4]);
        hex.push_back(Digits[byte & 0x0F]);
    }
    return hex;
}

std::string sha256Hex(std::string_view bytes) {
    return lowerHex(THash::hash(bytes, THashAlgorithm::Sha256));
}

std::string amzDateTime(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0. The first eight characters are the date that
    // credentialScope and signingKeyV4 cut out.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string uriEncode(std::string_view bytes, bool keepSlash) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte) || (keepSlash && byte == '/')) {
            text.push_back(c);
            continue;
        }
        text.push_back('%');
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0x0F]);
    }
    return text;
}

std::string percentDecode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so a trailing "%4" is copied as it is. "%41" gives
        // 4 * 16 + 1 = 65, the letter A. Decoded bytes are not looked at again: "%2541" becomes
        // "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
            hexDigitValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
            continue;
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

std::string canonicalUri(std::string_view path) {
    if (path.empty())
        return "/";
    // Encoding without decoding first would turn a "%20" already in the path into "%2520". As "/"
    // is kept, "%2F" comes out as a plain slash.
    return uriEncode(percentDecode(path), true);
}

std::string wireQueryText(const TNameValues& query) {
    std::string text;
    for (const auto& [name, value] : query) {
        if (!text.empty())
            text.push_back('&');
        text += uriEncode(name, false);
        if (!value.empty())
            text.append("=").append(uriEncode(value, false));
    }
    return text;
}

std::string canonicalQuery(const TNameValues& query) {
    TNameValues encoded = encodedPairs(query);
    // The order is that of the encoded text, which can differ from the raw one: "a1" sorts before
    // "a:", yet "a%3A" sorts before "a1".
    std::sort(encoded.begin(), encoded.end());
    return joinedPairs(encoded);
}

std::string canonicalHeaders(const TNameValues& headers) {
    std::string text;
    for (const auto& [name, value] : sortedHeaders(headers))
        text += name + ":" + value + "\n";
    return text;
}

std::string signedHeaders(const TNameValues& headers) {
    std::string text;
    // Goes through the same sortedHeaders as canonicalHeaders, so both list the same names in the
    // same order.
    for (const auto& header : sortedHeaders(headers)) {
        if (!text.empty())
            text.push_back(';');
        text += header.first;
    }
    return text;
}

std::string canonicalRequest(const TSigV4Request& request) {
    // canonicalHeaders already ends each header with a line feed, so the one added after it makes
    // the blank line before the signed names.
    return upperAscii(request.verb) + "\n" + canonicalUri(request.path) + "\n" + canonicalQuery(request.query) + "\n" +
           canonicalHeaders(request.headers) + "\n" + signedHeaders(request.headers) + "\n" + request.payloadHash;
}

std::string credentialScope(const std::string& amzDate, const TSigV4Key& key) {
    return amzDate.substr(0, 8) + "/" + key.region + "/" + key.service + "/aws4_request";
}

std::string stringToSignV4(const std::string& amzDate, const TSigV4Key& key, const std::string& canonical) {
    return std::string(Algorithm) + "\n" + amzDate + "\n" + credentialScope(amzDate, key) + "\n" + sha256Hex(canonical);
}

std::string signingKeyV4(const TSigV4Key& key, const std::string& amzDate) {
    // Each step's raw digest, not its hex form, is the key of the next step. The result depends on
    // the day but not on the time of day.
    const std::string dateKey = hmac(THashAlgorithm::Sha256, "AWS4" + key.secretKey, amzDate.substr(0, 8));
    const std::string regionKey = hmac(THashAlgorithm::Sha256, dateKey, key.region);
    const std::string serviceKey = hmac(THashAlgorithm::Sha256, regionKey, key.service);
    return hmac(THashAlgorithm::Sha256, serviceKey, "aws4_request");
}

std::string signatureV4(const TSigV4Key& key, const std::string& amzDate, const std::string& canonical) {
    return lowerHex(hmac(THashAlgorithm::Sha256, signingKeyV4(key, amzDate), stringToSignV4(amzDate, key, canonical)));
}

std::string authorizationV4(const TSigV4Request& request, const TSigV4Key& key, const std::string& amzDate) {
    return std::string(Algorithm) + " Credential=" + key.accessKeyId + "/" + credentialScope(amzDate, key) +
           ", SignedHeaders=" + signedHeaders(request.headers) +
           ", Signature=" + signatureV4(key, amzDate, canonicalRequest(request));
}

std::vector<std::string> s3SignatureLines(TSigV4Request request, const TSigV4Key& key, std::time_t when) {
    const std::string amzDate = amzDateTime(when);
    // request is a copy, so the caller's headers stay as they were. Both headers must be added
    // before authorizationV4 runs, and the lines returned below repeat the very values signed.
    request.headers.emplace_back("x-amz-content-sha256", request.payloadHash);
    request.headers.emplace_back("x-amz-date", amzDate);
    return {"x-amz-content-sha256: " + request.payloadHash, "x-amz-date: " + amzDate,
            "Authorization: " + authorizationV4(request, key, amzDate)};
}
