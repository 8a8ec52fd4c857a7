/*
 * Checks how storage names are trimmed, percent-escaped, given a key id prefix and stripped of it
 * again, and which bytes count as breaking a header. The free functions are tested first, with the
 * full byte range for escaping, and then the TS3Storage methods that combine them. Two suites are
 * table-driven: a struct holds one case, a fixture receives it as its parameter, and the struct's
 * name field labels the test. Each test builds its own storage object, so no state passes between
 * tests and their order doesn't matter.
 */
#include "storage/S3Names.h"
#include "storage/uS3Storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

constexpr const char* KeyId = "AKID";

// The bytes that pass unescaped, written out independently of the code.
bool passesUnescaped(unsigned char byte) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
        return true;
    // strchr also matches the terminating zero of its search string, so without the zero check
    // byte 0 would count as passing.
    return byte != 0 && std::strchr("!$'()*,-.", static_cast<char>(byte)) != nullptr;
}

TEST(PercentEscape, EscapesExactly185ByteValuesAsUpperCaseHex) {
    int escaped = 0;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        // The count constructor keeps byte 0 as a one-byte string; building from a C string would
        // give an empty one.
        const std::string input(1, static_cast<char>(byte));
        // Room for the percent sign, two hex digits and the terminator; values stop at 255, so two
        // digits are enough.
        char expected[4];
        std::snprintf(expected, sizeof expected, "%%%02X", value);
        if (passesUnescaped(byte)) {
            EXPECT_EQ(PercentEscape(input), input) << value;
            EXPECT_FALSE(isUrlEscaped(byte)) << value;
        } else {
            ++escaped;
            EXPECT_EQ(PercentEscape(input), expected) << value;
            EXPECT_TRUE(isUrlEscaped(byte)) << value;
        }
    }
    // 62 letters and digits plus 9 punctuation marks pass, and 256 - 71 = 185. The fixed total
    // also catches a change to the helper's own set.
    EXPECT_EQ(escaped, 185);
}

TEST(PercentEscape, IsNotIdempotentAndGrowsByTwoPerEscape) {
    EXPECT_EQ(PercentEscape("%20"), "%2520");
    EXPECT_EQ(PercentEscape(PercentEscape("a b")), "a%2520b");
    // The explicit length 7 carries the embedded zero byte into the string. Blank, slash, 0x00 and
    // 0xFF are escaped, so 7 bytes become 7 + 2 * 4 = 15.
    const std::string mixed("a b/c\x00\xFF", 7);
    EXPECT_EQ(PercentEscape(mixed), "a%20b%2Fc%00%FF");
    EXPECT_EQ(PercentEscape(mixed).size(), mixed.size() + 2 * 4);
}

struct TrimCase {
    std::string input;
    std::string trimmed;
};

TEST(TrimName, RemovesLowBytesAtBothEndsOnly) {
    // Literals such as "\x7F" "a" are split because a hex escape takes in every hex digit that
    // follows, and the letter a is one.
    const TrimCase cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {std::string("\x00\x01 x \x1F", 6), "x"},
        {"  a b  ", "a b"},
        {"a\tb", "a\tb"},
        {"!x!", "!x!"}, // 0x21 is the first byte that stays
        {"\x7F"
         "a\x7F",
         "\x7F"
         "a\x7F"}, // DEL is above 0x20
        {"\xA0"
         "a\xFC",
         "\xA0"
         "a\xFC"}, // high-bit bytes count as large, not negative
    };
    for (const TrimCase& c : cases)
        EXPECT_EQ(trimName(c.input), c.trimmed) << c.input;
}

struct NameCase {
    // Becomes the test's suffix through the lambda at the end of the table, so it must be unique
    // there and use only letters, digits or underscores.
    const char* name;
    std::string typed;
    std::string encoded; // EncodeName: trimmed, then escaped
};

// Test names in listings instead of a byte dump.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(EncodeNameTable, TrimsThenEscapes) {
    const TS3Storage storage(KeyId, "secret", "s3.amazonaws.com");
    EXPECT_EQ(storage.EncodeName(GetParam().typed), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Table, EncodeNameTable,
                         ::testing::Values(NameCase{"InnerBlank", "my file.txt", "my%20file.txt"},
                                           NameCase{"OuterWhitespaceGone", " \t\r\nname\r\n\t ", "name"},
                                           NameCase{"InnerWhitespaceEscaped", " a\tb\nc ", "a%09b%0Ac"},
                                           NameCase{"SlashNeverAddsALevel", "dir/file", "dir%2Ffile"},
                                           NameCase{"UnderscoreAndTilde", "a_b~c", "a%5Fb%7Ec"},
                                           NameCase{"PunctuationThatPasses", "-.!*'()$,", "-.!*'()$,"},
                                           NameCase{"OnlyBlanks", "    ", ""}, NameCase{"Empty", "", ""},
                                           NameCase{"HighBitByte", "\xFC", "%FC"},
                                           NameCase{"TwoByteCharacter", "\xC3\xA4", "%C3%A4"},
                                           NameCase{"Reserved", "#&+:;=?@", "%23%26%2B%3A%3B%3D%3F%40"},
                                           NameCase{"PercentItself", "100%", "100%25"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyPrefix, AddPutsKeyIdAndHyphenBeforeTheTrimmedName) {
    const TS3Storage storage(KeyId, "secret", "s3.amazonaws.com");
    EXPECT_EQ(storage.AddKeyPrefix(""), "AKID-");
    // Only the ends are trimmed; the inner blank stays, because adding the prefix does no
    // escaping.
    EXPECT_EQ(storage.AddKeyPrefix("  a b \n"), "AKID-a b");
    // The prefix goes on after escaping, so the key id itself is never escaped.
    const TS3Storage oddKey("A_K ID", "secret", "s3.amazonaws.com");
    // In the reverse order the key id would be escaped too, giving "A%5FK%20ID-a%20b".
    EXPECT_EQ(oddKey.AddKeyPrefix(oddKey.EncodeName(" a b ")), "A_K ID-a%20b");
}

struct RemoveCase {
    const char* name;
    // Varies by case because the text removed is this id plus a hyphen; with an empty id that
    // leaves just "-".
    std::string keyId;
    std::string input;
    std::string output;
};

// Test names in listings instead of a byte dump.
void PrintTo(const RemoveCase& c, std::ostream* os) {
    *os << c.name;
}

class RemoveKeyPrefixTable : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveKeyPrefixTable, RemovesEveryOccurrenceInOnePass) {
    const TS3Storage storage(GetParam().keyId, "secret", "s3.amazonaws.com");
    EXPECT_EQ(storage.RemoveKeyPrefix(GetParam().input), GetParam().output);
}

// In OnePassOnly, the match at index 4 of "AKIDAKID--x" is cut out, and the remaining "AKID" and
// "-x" join into a new "AKID-" that must survive.
INSTANTIATE_TEST_SUITE_P(Table, RemoveKeyPrefixTable,
                         ::testing::Values(RemoveCase{"AtStart", KeyId, "AKID-bucket", "bucket"},
                                           RemoveCase{"Twice", KeyId, "AKID-aAKID-b", "ab"},
                                           RemoveCase{"OnePassOnly", KeyId, "AKIDAKID--x", "AKID-x"},
                                           RemoveCase{"CaseCounts", KeyId, "akid-bucket", "akid-bucket"},
                                           RemoveCase{"KeyWithoutHyphen", KeyId, "AKIDbucket", "AKIDbucket"},
                                           RemoveCase{"NothingLeft", KeyId, "AKID-", ""},
                                           RemoveCase{"NotTrimmed", KeyId, " AKID-b ", " b "},
                                           RemoveCase{"EmptyKeyRemovesEveryHyphen", "", "a-b--c-", "abc"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(NameGuard, NamesTheFirstHeaderBreakingByte) {
    // An empty description means that no breaking byte was found; tab, DEL and 0xFF are accepted.
    // The zero-byte case needs its explicit length 3, or the string would end after "a".
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", ""},           {"a\rb", "a carriage return (CR)"},
        {"a\nb", "a line feed (LF)"}, {std::string("a\0b", 3), "a zero byte (NUL)"},
        {"a\tb\x7F\xFF", ""},
    };
    for (const auto& [name, description] : cases)
        EXPECT_EQ(headerBreakingCharacter(name), description);
}

} // namespace
