/*
 * Turns a parsed item listing into one record per key, and ISO 8601 times into epoch seconds. An
 * XPath query finds the Key elements; from each one the code steps up to its parent and looks
 * among that parent's children for the other fields. Field texts are trimmed and converted one by
 * one, so an unreadable size or date empties just that member and the entry stays. A failure
 * before the loop yields an empty list, which looks the same as a listing without keys. No state
 * outlives a call.
 */
#include "listing/ObjectFacts.h"

#include "base/ByteText.h"
#include "listing/XPathHandles.h"
#include "listing/XmlFields.h"

#include <charconv>
#include <cstring>
#include <memory>

namespace {

// The first child element of parent with this local name in namespace ns (none: no namespace).
xmlNodePtr childElement(xmlNodePtr parent, const char* name, const xmlChar* ns) {
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, xmlChars(name)) != 0)
            continue;
        // Namespaces are compared by URI, not prefix, so a document may use whichever prefix it
        // likes. An empty URI counts as no namespace, matching how objectFactsOf sets ns to null.
        const xmlChar* childNs = child->ns != nullptr ? child->ns->href : nullptr;
        if (ns == nullptr ? (childNs == nullptr || childNs[0] == '\0') : xmlStrcmp(childNs, ns) == 0)
            return child;
    }
    return nullptr;
}

std::string fieldText(xmlNodePtr contents, const char* name, const xmlChar* ns) {
    const xmlNodePtr field = childElement(contents, name, ns);
    return field != nullptr ? ownText(field) : std::string();
}

// Exactly count digits at text[at...]; -1 otherwise.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // Checked before any character is read, so isoTimeSeconds may call this on text of any length.
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day at the very end: January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306: 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The month must already be known to be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : Days[month - 1];
}

} // namespace

std::optional<std::int64_t> isoTimeSeconds(std::string_view text) {
    text = trimmed(text, isAsciiSpace);
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // The order matters: the length test guards the indexing after it, and the month range guards
    // daysInMonth. Second 60 is let through for leap seconds and counts as the first second of the
    // next minute.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || year < 0 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t fractionStart = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A point needs at least one digit after it.
        if (at == fractionStart)
            return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        // UTC, as S3 writes it
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int offsetHours = digits(zone, 1, 2);
        const int offsetMinutes = digits(zone, 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        // The sign covers hours and minutes together, so "-00:30" gives -1800.
        offsetSeconds = (zone[0] == '+' ? 1 : -1) * (offsetHours * 3600 + offsetMinutes * 60);
    } else if (!zone.empty()) {
        return std::nullopt;
    }
    // A zone ahead of UTC is subtracted: 12:00 at +02:00 is 10:00 UTC.
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
}

std::vector<TObjectFacts> objectFactsOf(const TXmlDocument& document) {
    std::vector<TObjectFacts> facts;
    if (!document.isValid())
        return facts;
    const TXPathContext context(xmlXPathNewContext(document.get()));
    if (!context)
        return facts;
    // A broken expression can't happen here; its message must not reach stderr all the same.
    context->error = [](void*, xmlErrorPtr) {};
    const xmlNodePtr root = document.root();
    const xmlChar* ns =
        root->ns != nullptr && root->ns->href != nullptr && root->ns->href[0] != '\0' ? root->ns->href : nullptr;
    // XPath 1.0 takes an unprefixed name as having no namespace, so even a default namespace needs
    // a bound prefix before the query runs.
    if (ns != nullptr && xmlXPathRegisterNs(context.get(), xmlChars("aws"), ns) != 0)
        return facts;
    const char* expression = ns != nullptr ? "//aws:Contents/aws:Key" : "//Contents/Key";
    const TXPathObject selected(xmlXPathEvalExpression(xmlChars(expression), context.get()));
    if (!selected || selected->type != XPATH_NODESET || selected->nodesetval == nullptr)
        return facts;
    const xmlNodeSetPtr keys = selected->nodesetval;
    facts.reserve(static_cast<std::size_t>(keys->nodeNr));
    for (int i = 0; i < keys->nodeNr; ++i) {
        const xmlNodePtr key = keys->nodeTab[i];
        const xmlNodePtr contents = key->parent;
        TObjectFacts entry;
        // Kept untrimmed, unlike the other fields, since spaces can be part of a key.
        entry.key = ownText(key);
        entry.size = wholeNumber(trimmed(fieldText(contents, "Size", ns), isAsciiSpace));
        entry.lastModified = isoTimeSeconds(fieldText(contents, "LastModified", ns));
        // Trimming comes first so that the quotes are at the ends when they are removed.
        entry.etag = std::string(withoutDoubleQuotes(trimmed(fieldText(contents, "ETag", ns), isAsciiSpace)));
        entry.storageClass = std::string(trimmed(fieldText(contents, "StorageClass", ns), isAsciiSpace));
        facts.push_back(std::move(entry));
    }
    return facts;
}
