/*
 * Checks two readers against tables of cases: one turns a parsed S3 bucket listing into a record
 * per object, the other turns ISO 8601 times into seconds since the epoch. Small helpers build the
 * XML bodies, parseListing turns them into a document, and objectFactsOf extracts the records,
 * which are compared in order with the expected ones. The equality and print functions at the top
 * serve those comparisons and their failure messages. Optional fields keep "missing or unreadable"
 * apart from a real zero throughout.
 */
#include "listing/Listing.h"
#include "listing/ObjectFacts.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Beside the type, where GoogleTest and the standard algorithms look for them.
bool operator==(const TObjectFacts& a, const TObjectFacts& b) {
    // Two empty optionals compare equal, while an empty one differs from one that holds 0, so a
    // missing size cannot pass for an empty object.
    return a.key == b.key && a.size == b.size && a.lastModified == b.lastModified && a.etag == b.etag &&
           a.storageClass == b.storageClass;
}

void PrintTo(const TObjectFacts& f, std::ostream* os) {
    *os << "{" << f.key << ", " << (f.size ? std::to_string(*f.size) : "-") << ", "
        << (f.lastModified ? std::to_string(*f.lastModified) : "-") << ", " << f.etag << ", " << f.storageClass << "}";
}

namespace {

// Begins with a blank because listing() puts it straight after the element name, inside the start
// tag.
const std::string S3Namespace = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

std::string listing(const std::string& ns, const std::string& contents) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" + ns +
           "><Name>b</Name><IsTruncated>false</IsTruncated>" + contents + "</ListBucketResult>";
}

// 2024-05-01T12:00:00Z
constexpr std::int64_t MayDay = 1714564800;

// The ETag is wrapped in &quot; entities while Full holds it bare, so a match needs both the
// unescaping and the removal of the quotes. Owner is there as an element that no expected field
// reflects.
std::string entry(const std::string& key) {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2024-05-01T12:00:00.000Z</LastModified><ETag>&quot;0123456789abcdef0123456789abcdef"
           "&quot;</ETag><Size>1572864</Size><Owner><ID>o</ID></Owner><StorageClass>STANDARD</StorageClass>"
           "</Contents>";
}

struct FactsCase {
    const char* name;
    std::string body;
    std::vector<TObjectFacts> facts;
};

void PrintTo(const FactsCase& c, std::ostream* os) {
    *os << c.name;
}

// Must stay above FactsCases, which copies it: objects of one source file are initialized in the
// order of their definition.
const TObjectFacts Full{"a.txt", 1572864, MayDay, "0123456789abcdef0123456789abcdef", "STANDARD"};

// In "InDocumentOrder" the keys come as z, then a, so a reader that sorted them would fail. A size
// of -3 or a date such as "May 1st" leaves its field empty without costing the entry.
const FactsCase FactsCases[] = {
    {"Namespaced", listing(S3Namespace, entry("a.txt")), {Full}},
    {"WithoutNamespace", listing("", entry("a.txt")), {Full}},
    {"InDocumentOrder",
     listing(S3Namespace, entry("z") + entry("a")),
     {{"z", 1572864, MayDay, Full.etag, "STANDARD"}, {"a", 1572864, MayDay, Full.etag, "STANDARD"}}},
    {"FieldsInAnyOrderAndMissing",
     listing(S3Namespace, "<Contents><StorageClass>GLACIER</StorageClass><Key>k</Key></Contents>"),
     {{"k", std::nullopt, std::nullopt, "", "GLACIER"}}},
    {"UnreadableSizeAndTime",
     listing(S3Namespace, "<Contents><Key>k</Key><Size>-3</Size><LastModified>May 1st</LastModified>"
                          "<ETag>abc-2</ETag></Contents>"),
     {{"k", std::nullopt, std::nullopt, "abc-2", ""}}},
    // Fields of another namespace are not S3's, though they bear the same name.
    {"ForeignNamespaceFieldsIgnored",
     listing(S3Namespace, "<Contents><Key>k</Key><x:Size xmlns:x=\"urn:x\">9</x:Size><Size>4</Size></Contents>"),
     {{"k", 4, std::nullopt, "", ""}}},
    {"CommonPrefixesAreNoKeys",
     listing(S3Namespace, entry("a.txt") + "<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>"),
     {Full}},
    {"NoContents", listing(S3Namespace, ""), {}},
};

class ObjectFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(ObjectFacts, OneEntryPerListedKeyWithItsFields) {
    const FactsCase& c = GetParam();
    const TListingResult listed = parseListing(c.body, TListingKind::Items);
    // Stops the test here, since the checks below mean nothing for a listing that was not parsed.
    ASSERT_TRUE(listed.ok) << listed.error;
    const std::vector<TObjectFacts> facts = objectFactsOf(listed.doc);
    EXPECT_EQ(facts, c.facts);
    // Entry i belongs to name i of the listing.
    ASSERT_EQ(facts.size(), listed.names.size());
    // The size check above is an ASSERT, so this loop cannot index past the end of names.
    for (std::size_t i = 0; i < facts.size(); ++i)
        EXPECT_EQ(facts[i].key, listed.names[i]);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Listing, ObjectFacts, ::testing::ValuesIn(FactsCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ObjectFacts, AnInvalidDocumentGivesNone) {
    EXPECT_TRUE(objectFactsOf(TXmlDocument()).empty());
    EXPECT_TRUE(objectFactsOf(TXmlDocument::parse("<unclosed>")).empty());
}

struct IsoCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> seconds;
};

void PrintTo(const IsoCase& c, std::ostream* os) {
    *os << c.name;
}

// Offsets are subtracted to reach UTC: 14:30 at +02:30 and 07:00 at -05:00 are both 12:00, and the
// half second of "WestOffset" is dropped. "Epoch" expects 0, which differs from the empty result
// of unreadable text.
const IsoCase IsoCases[] = {
    {"S3Form", "2024-05-01T12:00:00.000Z", MayDay},
    {"NoFraction", "2024-05-01T12:00:00Z", MayDay},
    {"NoZoneIsUtc", "2024-05-01T12:00:00", MayDay},
    {"EastOffset", "2024-05-01T14:30:00+02:30", MayDay},
    {"WestOffset", "2024-05-01T07:00:00.5-05:00", MayDay},
    {"Epoch", "1970-01-01T00:00:00Z", 0},
    {"LeapDay", "2024-02-29T00:00:00Z", 1709164800},
    {"NoLeapDay", "2023-02-29T00:00:00Z", std::nullopt},
    {"Month13", "2024-13-01T00:00:00Z", std::nullopt},
    {"EmptyFraction", "2024-05-01T12:00:00.Z", std::nullopt},
    {"BlankSeparator", "2024-05-01 12:00:00Z", std::nullopt},
    {"TrailingText", "2024-05-01T12:00:00Zulu", std::nullopt},
    {"Short", "2024-05-01", std::nullopt},
    {"Empty", "", std::nullopt},
};

class IsoTimes : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoTimes, ReadAsUtcSeconds) {
    EXPECT_EQ(isoTimeSeconds(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Listing, IsoTimes, ::testing::ValuesIn(IsoCases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
