/*
 * Turns the header lines of a HEAD answer into typed properties, and an HTTP date into seconds. A
 * value that is missing or malformed leaves its own field empty and does not stop the others from
 * being read. The date parser works by fixed positions and refuses a text as a whole rather than
 * guess at a part of it.
 */
#include "storage/ObjectProperties.h"

#include "base/ByteText.h"
#include "storage/ETag.h"

#include <array>
#include <charconv>
#include <ctime>
#include <string_view>

namespace {

// Gives -1 for anything but exactly two ASCII digits, which the caller's range checks then refuse;
// "08" gives 0 * 10 + 8 = 8.
int twoDigits(std::string_view text) {
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

} // namespace

std::optional<std::int64_t> httpDateSeconds(const std::string& text) {
    static constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes at fixed places.
    const std::string_view date = trimmed(text, isHttpBlank);
    // The length is tested first, so the fixed positions read here and below are all within the
    // text. The weekday's letters are not checked.
    if (date.size() != 29 || date.substr(3, 2) != ", " || date[7] != ' ' || date[11] != ' ' || date[16] != ' ' ||
        date[19] != ':' || date[22] != ':' || date.substr(25) != " GMT")
        return std::nullopt;
    // Stays 12 when no name matches, letter case included; "Nov" gives 10, counted from 0 as
    // tm_mon wants it.
    int month = 0;
    while (month < 12 && Months[static_cast<std::size_t>(month)] != date.substr(8, 3))
        ++month;
    int year = 0;
    // Parsing stops at the first character that is no digit, so end must be compared too: "19x4"
    // would otherwise pass as 19.
    const auto [end, error] = std::from_chars(date.data() + 12, date.data() + 16, year);
    const int day = twoDigits(date.substr(5, 2));
    const int hour = twoDigits(date.substr(17, 2));
    const int minute = twoDigits(date.substr(20, 2));
    const int second = twoDigits(date.substr(23, 2));
    if (month == 12 || error != std::errc() || end != date.data() + 16 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Reads the fields as UTC whatever the local time zone, and normalises parts in place: 31 Apr
    // comes back with tm_mday 1.
    const std::time_t seconds = ::timegm(&parts);
    // timegm carries a 31st of a short month into the next: such a date does not exist.
    if (parts.tm_mday != day)
        return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

TObjectProperties objectPropertiesOf(const std::vector<std::string>& headerLines) {
    static constexpr std::string_view MetaPrefix = "x-amz-meta-";
    TObjectProperties properties;
    properties.size = wholeNumber(headerValue(headerLines, "Content-Length"));
    properties.lastModified = httpDateSeconds(headerValue(headerLines, "Last-Modified"));
    properties.contentType = headerValue(headerLines, "Content-Type");
    properties.etag = std::string(withoutDoubleQuotes(headerValue(headerLines, "ETag")));
    for (const std::string& line : headerLines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lowerAscii(std::string_view(line).substr(0, colon));
        // A header that is the bare prefix has no name left to store, hence <= rather than <.
        if (name.size() <= MetaPrefix.size() || name.compare(0, MetaPrefix.size(), MetaPrefix) != 0)
            continue;
        properties.metadata.emplace_back(name.substr(MetaPrefix.size()),
                                         std::string(trimmed(std::string_view(line).substr(colon + 1), isHttpBlank)));
    }
    return properties;
}
