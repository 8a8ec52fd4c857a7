/*
 * Produces the texts a Signature Version 2 request is signed with: the local-time date, the string
 * to sign, the sub-resource suffix for its resource field, and the Base64 HMAC-SHA1 over that
 * string. The caller joins the pieces, so the suffix has to be in the resource before stringToSign
 * runs, and its result goes to signatureOf. The date and both zone functions share localTimeOf and
 * formatZoneOffset, so they agree on the offset of a given moment.
 */
#include "storage/Signing.h"

#include "storage/Hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace {

// Fixed English names: the service expects them whatever the machine's locale.
constexpr std::array<const char*, 7> DayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTimeOf(std::time_t when) {
    std::tm parts{};
    // Picks up a changed TZ (or zone file) on every call.
    tzset();
    // POSIX does not require localtime_r to read TZ itself, so the tzset call has to come first.
    localtime_r(&when, &parts);
    return parts;
}

// The query names S3 signs as part of the resource in Signature Version 2, in
// byte order for the binary search. Anything else (paging, prefixes, markers) it
// leaves out, and signing it would give a signature the server does not expect.
constexpr std::array<std::string_view, 24> SubResourceNames{
    "acl",
    "cors",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};
// The binary search would miss a name that is out of place; this check stops the build instead. In
// byte order capitals come before small letters, so "versionId" stands before "versioning".
static_assert(std::is_sorted(SubResourceNames.begin(), SubResourceNames.end()));

bool isSubResource(std::string_view name) {
    return std::binary_search(SubResourceNames.begin(), SubResourceNames.end(), name);
}

} // namespace

std::string RequestDateText(std::time_t when) {
    const std::tm parts = localTimeOf(when);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%04d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    char text[96];
    // tm_gmtoff counts seconds east of UTC, hence the division: 3600 becomes 60 minutes and then
    // "+0100".
    std::snprintf(text, sizeof text, "%s, %d %s %s %s", DayNames.at(static_cast<std::size_t>(parts.tm_wday)),
                  parts.tm_mday, MonthNames.at(static_cast<std::size_t>(parts.tm_mon)), clock,
                  formatZoneOffset(parts.tm_gmtoff / 60).c_str());
    return text;
}

std::string ZoneOffsetText() {
    return ZoneOffsetText(std::time(nullptr));
}

std::string ZoneOffsetText(std::time_t at) {
    return formatZoneOffset(localTimeOf(at).tm_gmtoff / 60);
}

std::string formatZoneOffset(long offsetMinutes) {
    // With the sign split off, the division and remainder work on a non-negative number: -210
    // gives 210, then 3 and 30, written "-0330". Zero takes the plus sign.
    const long magnitude = std::labs(offsetMinutes);
    char text[32];
    std::snprintf(text, sizeof text, "%c%.2ld%.2ld", offsetMinutes >= 0 ? '+' : '-', magnitude / 60, magnitude % 60);
    return text;
}

std::string stringToSign(const std::string& verb, const std::string& contentMd5, const std::string& contentType,
                         const std::string& date, const std::string& resource) {
    std::string text;
    // The 4 stands for the line feeds between the five fields; none follows the resource.
    text.reserve(verb.size() + contentMd5.size() + contentType.size() + date.size() + resource.size() + 4);
    text.append(verb).append(1, '\n');
    text.append(contentMd5).append(1, '\n');
    text.append(contentType).append(1, '\n');
    text.append(date).append(1, '\n');
    text.append(resource);
    return text;
}

std::string v2SubResourceSuffix(const TNameValues& query) {
    TNameValues named;
    std::copy_if(query.begin(), query.end(), std::back_inserter(named),
                 [](const auto& pair) { return isSubResource(pair.first); });
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::string text;
    for (const auto& [name, value] : named) {
        // The text is empty only before the first pair, which therefore gets the "?": uploadId=7
        // and partNumber=2 give "?partNumber=2&uploadId=7".
        text.push_back(text.empty() ? '?' : '&');
        text += name;
        if (!value.empty())
            text.append("=").append(value);
    }
    return text;
}

std::string base64Encode(const std::string& bytes) {
    // 4 output characters per started group of 3, plus the terminating zero.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock also writes a terminating zero but does not count it, so the resize cuts it
    // off. A 20-byte digest takes a buffer of 29 and leaves 28 characters.
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

std::string signatureOf(const std::string& secretKey, const std::string& stringToSign) {
    return base64Encode(hmac(THashAlgorithm::Sha1, secretKey, stringToSign));
}
