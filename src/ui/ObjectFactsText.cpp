/*
 * Turns an object's facts, properties or link expiry into text for the user. Sizes and times each
 * go through one function, so that the tool tip and the strip word them alike. The strip for
 * properties copies them into a facts value and reuses the strip for facts, adding the content
 * type and metadata around it.
 */
#include "ui/ObjectFactsText.h"

#include "base/ByteText.h"
#include "storage/Signing.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace {

// The separator goes in only once there is text, so no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

} // namespace

std::string sizeText(std::int64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 4> Units = {"KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    double scaled = static_cast<double>(bytes) / 1024.0;
    // 1,572,864 bytes start as 1536.0 KiB and take one more step to 1.5 MiB. The last unit ends
    // the loop, so 5 PiB reads "5120.0 TiB".
    while (unit + 1 < Units.size() && scaled >= 1024.0) {
        scaled /= 1024.0;
        ++unit;
    }
    char human[48];
    std::snprintf(human, sizeof human, "%.1f %s", scaled, Units[unit]);
    return std::string(human) + " (" + groupedDigits(static_cast<long long>(bytes)) + " bytes)";
}

std::string localTimeText(std::int64_t secondsSinceEpoch) {
    const auto when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024-05. The format's
    // closing space parts the time from the zone offset.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text + ZoneOffsetText(when);
}

std::vector<std::string> factsTooltipLines(const TObjectFacts& facts) {
    std::vector<std::string> lines{facts.key};
    // Tests whether a size is there, not its value, so an empty object still gets "0 bytes".
    if (facts.size)
        lines.push_back("Size: " + sizeText(*facts.size));
    if (facts.lastModified)
        lines.push_back("Last modified: " + localTimeText(*facts.lastModified));
    if (!facts.storageClass.empty())
        lines.push_back("Storage class: " + facts.storageClass);
    if (!facts.etag.empty())
        lines.push_back("ETag: " + facts.etag);
    return lines;
}

// The key is left out. Without any facts the result is empty, which propertiesStripText uses to
// drop its comma.
std::string factsStripText(const TObjectFacts& facts) {
    std::vector<std::string> parts;
    if (facts.size)
        parts.push_back(sizeText(*facts.size));
    if (facts.lastModified)
        parts.push_back("modified " + localTimeText(*facts.lastModified));
    if (!facts.storageClass.empty())
        parts.push_back(facts.storageClass);
    if (!facts.etag.empty())
        parts.push_back("ETag " + facts.etag);
    return joined(parts, ", ");
}

std::string propertiesStripText(const std::string& key, const TObjectProperties& properties) {
    // The facts a listing also gives, as the strip shows those; a HEAD names no storage class.
    TObjectFacts listed;
    listed.size = properties.size;
    listed.lastModified = properties.lastModified;
    listed.etag = properties.etag;
    const std::string facts = factsStripText(listed);
    std::string text = key + ": content type " +
                       (properties.contentType.empty() ? std::string("(none)") : properties.contentType) +
                       (facts.empty() ? std::string() : ", " + facts);
    if (!properties.metadata.empty()) {
        std::vector<std::string> pairs;
        for (const auto& [name, value] : properties.metadata)
            pairs.push_back(name + "=" + value);
        // Pairs are parted by "; " because ", " already parts the facts.
        text += ", metadata " + joined(pairs, "; ");
    }
    return text;
}

std::string shareLinkStripText(const std::string& key, std::int64_t expires) {
    return "Share link to " + key + " copied; it works until " + localTimeText(expires) + ".";
}
