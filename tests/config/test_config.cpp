/*
 * Checks how the text of an s3app.ini becomes a TAppConfig: the keys, the endpoint, the signature,
 * the upload and link settings, and the start-up messages about values that can't be used. Tables
 * of cases drive parameterized tests: a row holds ini text and the values expected from it, and
 * the test body puts the text into a fresh temporary directory, calls readAppConfig and compares.
 * Plain tests cover exact message wording, the ini reader itself and how the settings file is
 * found. The last ones change the process's environment, its working directory and a file beside
 * the test binary, and each puts back what it changed through a destructor.
 */
#include "config/AppConfig.h"
#include "config/IniFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes bytes exactly as given: binary mode does no line-end translation and trunc replaces an
// earlier file. It has to return void because ASSERT_TRUE leaves the enclosing function with a
// plain return; a failed write therefore ends only this helper and marks the test failed, while
// the calling test goes on.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// One ini text with the keys, the endpoint and the missing-key verdict it must give. The fields
// are plain C strings, so a value with a zero byte inside would be cut short.
struct ConfigCase {
    const char* name;
    const char* ini; // nullptr: no file at all
    const char* publicKey;
    const char* privateKey;
    const char* endpoint;
    // The expected keyIsMissing of the public key alone: EmptyKey has a private key and still
    // warns, while NoPrivateKeyLine lacks one and does not.
    bool warns;
};

// GoogleTest prints a failing parameter with this operator; without it the struct would be shown
// as raw bytes. It must stay in the namespace of ConfigCase, where argument-dependent lookup finds
// it.
std::ostream& operator<<(std::ostream& out, const ConfigCase& c) {
    return out << c.name;
}

// The rows pin down the order of clean-up: blanks around a value go first, then one matching pair
// of quotes, and what was inside the quotes stays. So the value written as a blank, a quote, "
// padded ", a quote and a blank keeps its inner blanks, and a doubled pair loses only its outer
// one. A lone quote is both first and last character of its value but is no pair, so it is kept. A
// value is split from its name at the first equals sign, which is why a=b== survives whole.
const ConfigCase ConfigCases[] = {
    {"MissingFile", nullptr, "", "", "s3.amazonaws.com", true},
    {"EmptyFile", "", "", "", "s3.amazonaws.com", true},
    {"Plain", "[KEYS]\nPublicKey=AKID\nPrivateKey=secret\n", "AKID", "secret", "s3.amazonaws.com", false},
    {"LowerCaseNames", "[keys]\npublickey=AKID\nprivatekey=secret\n", "AKID", "secret", "s3.amazonaws.com", false},
    {"MixedCaseNames", "[Keys]\nPUBLICKEY=AKID\nPrivateKEY=secret\n", "AKID", "secret", "s3.amazonaws.com", false},
    {"BlanksAroundKeysAndValues", "[KEYS]\n  PublicKey  =   AKID  \n\tPrivateKey\t=\tsec ret\t\n", "AKID", "sec ret",
     "s3.amazonaws.com", false},
    {"BlanksAroundEquals", "[KEYS]\nPublicKey =   abc  \nPrivateKey = secret \n", "abc", "secret", "s3.amazonaws.com",
     false},
    {"BlanksInsideBrackets", "[  KEYS ]\nPublicKey=AKID\n", "AKID", "", "s3.amazonaws.com", false},
    {"DoubleQuotes", "[KEYS]\nPublicKey=\"AKID\"\nPrivateKey= \" padded \" \n", "AKID", " padded ", "s3.amazonaws.com",
     false},
    {"SingleQuotes", "[KEYS]\nPublicKey='AKID'\nPrivateKey='it''s'\n", "AKID", "it''s", "s3.amazonaws.com", false},
    {"MismatchedQuotesKept", "[KEYS]\nPublicKey=\"AKID'\nPrivateKey='secret\n", "\"AKID'", "'secret",
     "s3.amazonaws.com", false},
    {"LoneQuoteKept", "[KEYS]\nPublicKey=\"\n", "\"", "", "s3.amazonaws.com", false},
    {"EmptyKey", "[KEYS]\nPublicKey=\nPrivateKey=secret\n", "", "secret", "s3.amazonaws.com", true},
    {"QuotedEmptyValue", "[KEYS]\nPublicKey=\"\"\n", "", "", "s3.amazonaws.com", true},
    {"CommentedOutKey", "[KEYS]\n;PublicKey=abc\n", "", "", "s3.amazonaws.com", true},
    {"OnlyOnePairRemoved", "[KEYS]\nPublicKey=\"\"AKID\"\"\n", "\"AKID\"", "", "s3.amazonaws.com", false},
    {"EqualsInValue", "[KEYS]\nPrivateKey=a=b==\nPublicKey=AKID\n", "AKID", "a=b==", "s3.amazonaws.com", false},
    {"Comments", "; [KEYS]\n[KEYS]\n;PublicKey=commented\n  ; PrivateKey=also\nPublicKey=AKID\n", "AKID", "",
     "s3.amazonaws.com", false},
    {"NoKeysSection", "[OTHER]\nPublicKey=abc\n", "", "", "s3.amazonaws.com", true},
    {"OtherSectionsIgnored",
     "PublicKey=outside\n[OTHER]\nPublicKey=other\n[KEYS]\nPrivateKey=secret\n[MORE]\nPublicKey=more\n", "", "secret",
     "s3.amazonaws.com", true},
    {"FirstOccurrenceWins", "[KEYS]\nPublicKey=first\npublickey=second\nPUBLICKEY=third\n", "first", "",
     "s3.amazonaws.com", false},
    {"LinesWithoutEqualsIgnored", "[KEYS]\nPublicKey\nPublicKey=AKID\n", "AKID", "", "s3.amazonaws.com", false},
    {"CrLfLineEnds", "[KEYS]\r\nPublicKey=AKID\r\nPrivateKey=secret\r\n", "AKID", "secret", "s3.amazonaws.com", false},
    {"CrLineEnds", "[KEYS]\rPublicKey=AKID\rPrivateKey=secret", "AKID", "secret", "s3.amazonaws.com", false},
    {"NoFinalLineEnd", "[KEYS]\nPublicKey=AKID", "AKID", "", "s3.amazonaws.com", false},
    {"ByteOrderMark", "\xEF\xBB\xBF[KEYS]\r\nPublicKey=AKID\r\n", "AKID", "", "s3.amazonaws.com", false},
    {"EightBitValueKept", "[KEYS]\nPublicKey=\xC3\xA9t\xE9\n", "\xC3\xA9t\xE9", "", "s3.amazonaws.com", false},
    {"PlaceholderKey", "[KEYS]\nPublicKey=YOUR KEY HERE\nPrivateKey=secret\n", "YOUR KEY HERE", "secret",
     "s3.amazonaws.com", true},
    {"PlaceholderPadded", "[KEYS]\nPublicKey=  YOUR KEY HERE  \n", "YOUR KEY HERE", "", "s3.amazonaws.com", true},
    {"PlaceholderPaddedAroundEquals", "[KEYS]\nPublicKey =   YOUR KEY HERE  \n", "YOUR KEY HERE", "",
     "s3.amazonaws.com", true},
    {"PlaceholderQuoted", "[KEYS]\nPublicKey=\"YOUR KEY HERE\"\n", "YOUR KEY HERE", "", "s3.amazonaws.com", true},
    {"PlaceholderLowerCase", "[KEYS]\nPublicKey=your key here\n", "your key here", "", "s3.amazonaws.com", false},
    {"PlaceholderWithMore", "[KEYS]\nPublicKey=YOUR KEY HERE!\n", "YOUR KEY HERE!", "", "s3.amazonaws.com", false},
    {"NoPrivateKeyLine", "[KEYS]\nPublicKey=AKID\n", "AKID", "", "s3.amazonaws.com", false},
    {"EndpointHost", "[SERVICE]\nEndpoint=s3.example.test\n", "", "", "s3.example.test", true},
    {"EndpointEmpty", "[SERVICE]\nEndpoint=\n", "", "", "s3.amazonaws.com", true},
    {"EndpointBlank", "[SERVICE]\nEndpoint=   \n", "", "", "s3.amazonaws.com", true},
    {"EndpointHostPort", "[KEYS]\nPublicKey=AKID\n[service]\nendpoint = 127.0.0.1:9000\n", "AKID", "", "127.0.0.1:9000",
     false},
    {"EndpointIpv6", "[SERVICE]\nEndpoint=[::1]:9000\n[KEYS]\nPublicKey=AKID\n", "AKID", "", "[::1]:9000", false},
    {"EndpointInKeysIgnored", "[KEYS]\nEndpoint=elsewhere\n", "", "", "s3.amazonaws.com", true},
};

// Carries no state; it exists to tie the suite name to the parameter type, as the other table
// fixtures below do.
class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

// Runs once per row of ConfigCases, each time with its own directory, so no row can read the file
// of another.
TEST_P(ConfigTable, ReadsKeysEndpointAndWarning) {
    const ConfigCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    // A null ini leaves the directory empty, which tests a missing file; an empty string still
    // writes a file, which tests one without content.
    if (c.ini != nullptr)
        dir.write("s3app.ini", c.ini);

    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.publicKey, c.publicKey);
    EXPECT_EQ(config.privateKey, c.privateKey);
    EXPECT_EQ(config.endpoint, c.endpoint);
    // The verdict is taken from the value as readAppConfig returned it, already trimmed and
    // unquoted. That is why a padded or quoted placeholder warns here although keyIsMissing itself
    // compares exactly.
    EXPECT_EQ(keyIsMissing(config.publicKey), c.warns);
}

// The lambda replaces the default numeric suffix with the row's name, giving for example
// IniFiles/ConfigTable.ReadsKeysEndpointAndWarning/Plain. GoogleTest accepts only letters, digits
// and underscores there and needs each name once per suite, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(IniFiles, ConfigTable, ::testing::ValuesIn(ConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& param) {
                             return std::string(param.param.name);
                         });

// One ini text with the signature version and the region it must give. Here ini is the whole file,
// section headers included, and null again means no file.
struct SignatureCase {
    const char* name;
    const char* ini;
    int version;
    // Empty both when the setting is absent or empty and when it is a version that is known; only
    // a rejected value is kept, in its own spelling.
    const char* unknown; // as kept for the start-up message
    const char* region;
};

std::ostream& operator<<(std::ostream& out, const SignatureCase& c) {
    return out << c.name;
}

// The version is matched as text and not as a number: 4.0 and v4 are both unknown, fall back to 2
// and are kept for the message. The region is read independently of the version, so ap-south-1 is
// kept under version 2 as well. Of two Signature lines the first counts, and neither setting is
// taken from the [KEYS] section.
const SignatureCase kSignatureCases[] = {
    {"NoFile", nullptr, 2, "", "us-east-1"},
    {"NoServiceSection", "[KEYS]\nPublicKey=AKID\n", 2, "", "us-east-1"},
    {"Version2", "[SERVICE]\nSignature=2\n", 2, "", "us-east-1"},
    {"Version4", "[SERVICE]\nSignature=4\n", 4, "", "us-east-1"},
    {"Version4WithRegion", "[SERVICE]\nSignature=4\nRegion=eu-west-1\n", 4, "", "eu-west-1"},
    {"NamesInAnyCaseValuesPaddedAndQuoted", "[service]\n  SIGNATURE =  '4' \n region = \"eu-central-1\" \n", 4, "",
     "eu-central-1"},
    {"EmptyValuesAreTheDefaults", "[SERVICE]\nSignature=\nRegion=  \n", 2, "", "us-east-1"},
    {"RegionWithoutVersion4IsKept", "[SERVICE]\nRegion=ap-south-1\n", 2, "", "ap-south-1"},
    {"UnknownNumber", "[SERVICE]\nSignature=3\n", 2, "3", "us-east-1"},
    {"UnknownSpelling", "[SERVICE]\nSignature=v4\n", 2, "v4", "us-east-1"},
    {"UnknownDecimal", "[SERVICE]\nSignature=4.0\n", 2, "4.0", "us-east-1"},
    {"FirstOccurrenceWins", "[SERVICE]\nSignature=4\nSignature=2\n", 4, "", "us-east-1"},
    {"InKeysSectionIgnored", "[KEYS]\nSignature=4\nRegion=eu-west-1\n", 2, "", "us-east-1"},
};

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, ReadsSignatureAndRegion) {
    const SignatureCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    if (c.ini != nullptr)
        writeFile(ini, c.ini);
    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.signatureVersion, c.version);
    EXPECT_EQ(config.unknownSignature, c.unknown);
    EXPECT_EQ(config.region, c.region);
}

INSTANTIATE_TEST_SUITE_P(IniFiles, SignatureTable, ::testing::ValuesIn(kSignatureCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& param) {
                             return std::string(param.param.name);
                         });

// Fixes the whole wording. The fallback it announces, Version 2, has to agree with the version
// SignatureTable expects for unknown values.
TEST(UnknownSignatureMessage, NamesTheValueTheChoicesAndWhatHappens) {
    EXPECT_EQ(unknownSignatureMessage("v4"),
              "The setting Signature=v4 in the [SERVICE] section of s3app.ini is not known: it must be 2 or 4. "
              "Requests are signed with Signature Version 2 until it is corrected.");
}

// One set of lines for the [SERVICE] section with the two upload sizes and the messages expected.
// The sizes hold the default wherever the setting was refused.
struct MultipartCase {
    const char* name;
    // Never null, unlike the ini field of the tables above: it is appended to a std::string, and
    // "" stands for a section without settings.
    const char* serviceLines; // below "[SERVICE]"
    int thresholdMiB;
    int partSizeMiB;
    // Each entry ends in a blank so that the match covers the whole value: "PartSize=4 " does not
    // fit a message about PartSize=40.
    std::vector<std::string> problems; // the start of each start-up message, in order
};

std::ostream& operator<<(std::ostream& out, const MultipartCase& c) {
    return out << c.name;
}

// The threshold may be 0 to 5120 MiB and the part size 5 to 5120; 5120 MiB are 5 GiB, and the rows
// try values at and just beyond these limits. A refused setting does not touch the other: a
// threshold of 5121 falls back to 64 while the part size of 8 beside it is used. The Huge row has
// twenty digits, more than 64 bits hold, and must be refused rather than wrapped. In the last row
// the threshold's message comes first although PartSize is written first.
const MultipartCase kMultipartCases[] = {
    {"Defaults", "", 64, 16, {}},
    {"EmptyValuesAreTheDefaults", "MultipartThreshold=\nPartSize= \n", 64, 16, {}},
    {"BothSet", "MultipartThreshold=16\nPartSize=5\n", 16, 5, {}},
    {"OnePutUpToFiveGiB", "MultipartThreshold=5120\n", 5120, 16, {}},
    {"QuotedAndPadded", "multipartthreshold = '0' \n partsize=\"5120\"\n", 0, 5120, {}},
    {"LeadingZeros", "PartSize=0064\n", 64, 64, {}},
    {"PartBelowFiveMiB", "PartSize=4\n", 64, 16, {"The setting PartSize=4 "}},
    {"PartAboveFiveGiB", "PartSize=5121\n", 64, 16, {"The setting PartSize=5121 "}},
    {"ThresholdAboveOnePut", "MultipartThreshold=5121\nPartSize=8\n", 64, 8, {"The setting MultipartThreshold=5121 "}},
    {"Negative", "MultipartThreshold=-1\n", 64, 16, {"The setting MultipartThreshold=-1 "}},
    {"Fraction", "PartSize=5.5\n", 64, 16, {"The setting PartSize=5.5 "}},
    {"Unit", "PartSize=64MiB\n", 64, 16, {"The setting PartSize=64MiB "}},
    {"Huge",
     "MultipartThreshold=99999999999999999999\n",
     64,
     16,
     {"The setting MultipartThreshold=99999999999999999999 "}},
    {"BothWrongThresholdSaidFirst",
     "PartSize=x\nMultipartThreshold=y\n",
     64,
     16,
     {"The setting MultipartThreshold=y ", "The setting PartSize=x "}},
};

class MultipartTable : public ::testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTable, ReadsWholeMiBInRangeAndKeepsTheDefaultOtherwise) {
    const MultipartCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    writeFile(ini, std::string("[SERVICE]\n") + c.serviceLines);
    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.multipartThresholdMiB, c.thresholdMiB);
    EXPECT_EQ(config.partSizeMiB, c.partSizeMiB);
    // ASSERT and not EXPECT: with fewer messages than expected the loop below would index past the
    // end of settingsProblems.
    ASSERT_EQ(config.settingsProblems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i)
        EXPECT_EQ(config.settingsProblems[i].rfind(c.problems[i], 0), 0u) << config.settingsProblems[i];
}

INSTANTIATE_TEST_SUITE_P(IniFiles, MultipartTable, ::testing::ValuesIn(kMultipartCases),
                         [](const ::testing::TestParamInfo<MultipartCase>& param) {
                             return std::string(param.param.name);
                         });

// MultipartTable compares only the start of a message; this test fixes the rest, with the range
// and the default for PartSize. Comparing whole vectors also shows that there is exactly one
// message.
TEST(BadMiBSettingMessage, NamesTheValueTheRangeAndWhatIsUsed) {
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    writeFile(ini, "[SERVICE]\nPartSize=4\n");
    EXPECT_EQ(readAppConfig(ini.string()).settingsProblems,
              std::vector<std::string>{"The setting PartSize=4 in the [SERVICE] section of s3app.ini is not a whole "
                                       "number of MiB from 5 to 5120. 16 MiB are used until it is corrected."});
}

// One set of [SERVICE] lines with the connection count and the complete message expected, so a
// change of wording has to be made in these rows too.
struct ConnectionsCase {
    const char* name;
    const char* serviceLines; // below "[SERVICE]"
    int connections;
    const char* problem; // the whole start-up message; empty when there is none
};

std::ostream& operator<<(std::ostream& out, const ConnectionsCase& c) {
    return out << c.name;
}

// Allowed are whole numbers from 1 to 32, read as decimal: 08 is 8 and not a bad octal number. The
// Huge value is 4294967296 + 8, which cut to 32 bits would be 8 and look valid; as the default is
// 8 too, only the expected message shows that it was refused.
const ConnectionsCase kConnectionsCases[] = {
    {"Absent", "", 8, ""},
    {"Empty", "Connections=\n", 8, ""},
    {"One", "Connections=1\n", 1, ""},
    {"ThirtyTwo", "Connections=32\n", 32, ""},
    // The reader drops the blanks around a value and one pair of quotes, as for every setting.
    {"Padded", "Connections= 16 \n", 16, ""},
    {"Quoted", "connections=\"4\"\n", 4, ""},
    {"LeadingZero", "Connections=08\n", 8, ""},
    {"Zero", "Connections=0\n", 8,
     "The setting Connections=0 in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. 8 is "
     "used until it is corrected."},
    {"AboveTheTop", "Connections=33\n", 8,
     "The setting Connections=33 in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. 8 is "
     "used until it is corrected."},
    {"Negative", "Connections=-4\n", 8,
     "The setting Connections=-4 in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. 8 is "
     "used until it is corrected."},
    {"Word", "Connections=eight\n", 8,
     "The setting Connections=eight in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. 8 "
     "is used until it is corrected."},
    {"Fraction", "Connections=8.5\n", 8,
     "The setting Connections=8.5 in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. 8 is "
     "used until it is corrected."},
    {"Huge", "Connections=4294967304\n", 8,
     "The setting Connections=4294967304 in the [SERVICE] section of s3app.ini is not a whole number from 1 to 32. "
     "8 is used until it is corrected."},
};

class ConnectionsTable : public ::testing::TestWithParam<ConnectionsCase> {};

TEST_P(ConnectionsTable, ReadsAWholeNumberInRangeAndKeepsTheDefaultOtherwise) {
    const ConnectionsCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    writeFile(ini, std::string("[SERVICE]\n") + c.serviceLines);
    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.connections, c.connections);
    // An empty problem becomes an empty list rather than a list holding an empty string, so rows
    // without a message also prove that none was added.
    const std::vector<std::string> problems =
        *c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{};
    EXPECT_EQ(config.settingsProblems, problems);
    // None of the rows sets the upload sizes, so a bad Connections value must leave both at their
    // defaults.
    EXPECT_EQ(config.multipartThresholdMiB, TAppConfig::DefaultMultipartThresholdMiB);
    EXPECT_EQ(config.partSizeMiB, TAppConfig::DefaultPartSizeMiB);
}

INSTANTIATE_TEST_SUITE_P(IniFiles, ConnectionsTable, ::testing::ValuesIn(kConnectionsCases),
                         [](const ::testing::TestParamInfo<ConnectionsCase>& param) {
                             return std::string(param.param.name);
                         });

// One set of [SERVICE] lines with the link lifetime in hours; a row may name the signature too,
// because that decides the longest lifetime allowed.
struct LinkExpiryCase {
    const char* name;
    const char* serviceLines;
    int hours;
    // Takes three forms: empty for no message, a bare value for the Version 2 message built around
    // it, or the complete message. The test tells the last two apart by a blank, so a bare value
    // must not contain one.
    const char* problem; // "" for none
};

std::ostream& operator<<(std::ostream& out, const LinkExpiryCase& c) {
    return out << c.name;
}

// Builds the complete message for a value refused under Signature Version 2, where the top is 8760
// hours, 365 days of 24. The Version 4 message has another top and an added reason, so its rows
// spell it out.
std::string v2RangeProblem(const std::string& value) {
    return "The setting LinkExpiry=" + value +
           " in the [SERVICE] section of s3app.ini is not a whole number of hours from 1 to 8760. 24 hours are used "
           "until it is corrected.";
}

// The top is 168 hours, 7 days of 24, under Version 4 and 8760 under Version 2.
// V4NamedAfterTheExpiry uses 200, which Version 2 would allow, so a reader that checked the expiry
// before knowing the signature would fail it. A refused value gives the default of 24, not the
// nearest limit.
const LinkExpiryCase kLinkExpiryCases[] = {
    {"Absent", "", 24, ""},
    {"Empty", "LinkExpiry=\n", 24, ""},
    {"OneHour", "LinkExpiry=1\n", 1, ""},
    {"AWeekUnderV4", "Signature=4\nLinkExpiry=168\n", 168, ""},
    {"AYearUnderV2", "LinkExpiry=8760\n", 8760, ""},
    {"MoreThanAWeekUnderV4", "Signature=4\nLinkExpiry=169\n", 24,
     "The setting LinkExpiry=169 in the [SERVICE] section of s3app.ini is not a whole number of hours from 1 to 168 "
     "(Signature Version 4 links last at most 7 days). 24 hours are used until it is corrected."},
    // The order in the file does not matter: the signature decides the top either way.
    {"V4NamedAfterTheExpiry", "LinkExpiry=200\nSignature=4\n", 24,
     "The setting LinkExpiry=200 in the [SERVICE] section of s3app.ini is not a whole number of hours from 1 to 168 "
     "(Signature Version 4 links last at most 7 days). 24 hours are used until it is corrected."},
    {"MoreThanAYearUnderV2", "LinkExpiry=8761\n", 24, "8761"},
    {"Zero", "LinkExpiry=0\n", 24, "0"},
    {"Word", "LinkExpiry=day\n", 24, "day"},
    {"Fraction", "LinkExpiry=1.5\n", 24, "1.5"},
};

class LinkExpiryTable : public ::testing::TestWithParam<LinkExpiryCase> {};

TEST_P(LinkExpiryTable, ReadsWholeHoursInTheSignaturesRangeAndKeepsTheDefaultOtherwise) {
    const LinkExpiryCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    writeFile(ini, std::string("[SERVICE]\n") + c.serviceLines);
    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.linkExpiryHours, c.hours);
    std::vector<std::string> problems;
    // For example "8761" has no blank and goes through v2RangeProblem, while the text for 169 has
    // blanks and is compared as it stands.
    if (std::string(c.problem).find(' ') != std::string::npos) {
        problems.push_back(c.problem);
    } else if (*c.problem) {
        // A bare value stands for the Version 2 message about it.
        problems.push_back(v2RangeProblem(c.problem));
    }
    EXPECT_EQ(config.settingsProblems, problems);
}

INSTANTIATE_TEST_SUITE_P(IniFiles, LinkExpiryTable, ::testing::ValuesIn(kLinkExpiryCases),
                         [](const ::testing::TestParamInfo<LinkExpiryCase>& param) {
                             return std::string(param.param.name);
                         });

// One set of [SERVICE] lines with the starting state of Use SSL and the complete message expected.
struct UseSslCase {
    const char* name;
    const char* serviceLines; // below "[SERVICE]"
    bool useSSL;
    const char* problem; // the whole start-up message; empty when there is none
};

std::ostream& operator<<(std::ostream& out, const UseSslCase& c) {
    return out << c.name;
}

// Only 1 turns it on. Absent, empty and 0 give false without a message; anything else, yes
// included, gives false with one, so a user who meant to turn it on is told that it stayed off.
const UseSslCase kUseSslCases[] = {
    {"Absent", "", false, ""},
    {"Empty", "UseSSL=\n", false, ""},
    {"One", "UseSSL=1\n", true, ""},
    {"Zero", "UseSSL=0\n", false, ""},
    {"AnyCaseOfTheName", "usessl = \"1\"\n", true, ""},
    {"Word", "UseSSL=yes\n", false,
     "The setting UseSSL=yes in the [SERVICE] section of s3app.ini is not known: it must be 0 or 1. Use SSL starts "
     "unticked until it is corrected."},
    {"Two", "UseSSL=2\n", false,
     "The setting UseSSL=2 in the [SERVICE] section of s3app.ini is not known: it must be 0 or 1. Use SSL starts "
     "unticked until it is corrected."},
};

class UseSslTable : public ::testing::TestWithParam<UseSslCase> {};

TEST_P(UseSslTable, OneTicksItAndAnythingButZeroIsSaid) {
    const UseSslCase& c = GetParam();
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    writeFile(ini, std::string("[SERVICE]\n") + c.serviceLines);
    const TAppConfig config = readAppConfig(ini.string());
    EXPECT_EQ(config.useSSL, c.useSSL);
    const std::vector<std::string> problems =
        *c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{};
    EXPECT_EQ(config.settingsProblems, problems);
}

INSTANTIATE_TEST_SUITE_P(IniFiles, UseSslTable, ::testing::ValuesIn(kUseSslCases),
                         [](const ::testing::TestParamInfo<UseSslCase>& param) {
                             return std::string(param.param.name);
                         });

// Each setting that keeps its default has a message of its own, in the order the
// settings are read, whatever their order in the file.
TEST(SettingsProblems, EveryBadValueIsSaidInTheOrderTheSettingsAreRead) {
    TempDir dir;
    const fs::path ini = dir.path() / "s3app.ini";
    // The three bad settings stand in the file in the reverse of the order expected below, so
    // messages collected in file order would fail.
    writeFile(ini, "[SERVICE]\nConnections=0\nPartSize=4\nMultipartThreshold=big\n");
    const TAppConfig config = readAppConfig(ini.string());
    ASSERT_EQ(config.settingsProblems.size(), 3u);
    EXPECT_EQ(config.settingsProblems[0].rfind("The setting MultipartThreshold=big ", 0), 0u);
    EXPECT_EQ(config.settingsProblems[1].rfind("The setting PartSize=4 ", 0), 0u);
    EXPECT_EQ(config.settingsProblems[2].rfind("The setting Connections=0 ", 0), 0u);
}

// settingsFileToEdit takes the path of the file that was read and returns the one to name for
// editing. Only strings are compared; the test creates none of these files.
TEST(SettingsFileToEdit, IsTheSourceTheEnvironmentNamesElseTheFileRead) {
    const char* before = std::getenv(SettingsSourceVariable);
    // Copied at once, since the pointer from getenv may no longer be valid after the setenv and
    // unsetenv calls below.
    const std::string saved = before != nullptr ? before : "";
    // Puts the variable back when the test ends, on an early return too. The flag keeps a variable
    // that was unset apart from one that was set but empty; the saved text alone would be "" for
    // both.
    struct Restore {
        bool was;
        std::string value;
        ~Restore() {
            if (was)
                setenv(SettingsSourceVariable, value.c_str(), 1);
            else
                unsetenv(SettingsSourceVariable);
        }
    } restore{before != nullptr, saved};

    unsetenv(SettingsSourceVariable);
    EXPECT_EQ(settingsFileToEdit("/opt/s3app/s3app.ini"), "/opt/s3app/s3app.ini");
    // Set but empty counts the same as unset: the path passed in comes back.
    setenv(SettingsSourceVariable, "", 1);
    EXPECT_EQ(settingsFileToEdit("/opt/s3app/s3app.ini"), "/opt/s3app/s3app.ini");
    setenv(SettingsSourceVariable, "/home/me/project/s3app.ini", 1);
    EXPECT_EQ(settingsFileToEdit("/opt/s3app/s3app.ini"), "/home/me/project/s3app.ini");
}

// Section and key names match in any case, and equal keys in different sections stay apart. The
// default is for a key or section that is absent, not for an empty value; readAppConfig differs
// here, since an empty Endpoint gives the default host in ConfigTable.
TEST(TIniFile, ReadsFromBytesWithDefaults) {
    const TIniFile ini = TIniFile::fromBytes("[A]\nx=1\n[B]\nx=2\ny=\n");
    EXPECT_EQ(ini.readString("a", "X", "d"), "1");
    EXPECT_EQ(ini.readString("b", "x", "d"), "2");
    EXPECT_EQ(ini.readString("B", "y", "d"), "") << "a present empty value is not the default";
    EXPECT_EQ(ini.readString("B", "z", "d"), "d");
    EXPECT_EQ(ini.readString("C", "x", "d"), "d");
}

// On Linux a directory can often be opened for reading, with the failure coming only at the first
// read. Either way the result must behave as an empty file and no exception may escape.
TEST(TIniFile, DirectoryInsteadOfFileReadsAsEmpty) {
    TempDir dir;
    EXPECT_EQ(TIniFile::fromFile(dir.path().string()).readString("KEYS", "PublicKey", "none"), "none");
}

// The comparison is exact in case and blanks, and a single blank counts as a key. Trimming belongs
// to the ini reader, so a padded placeholder is recognised only after it has been read from a
// file.
TEST(KeyIsMissing, OnlyEmptyOrExactPlaceholder) {
    EXPECT_TRUE(keyIsMissing(""));
    EXPECT_TRUE(keyIsMissing("YOUR KEY HERE"));
    EXPECT_FALSE(keyIsMissing("your key here"));
    EXPECT_FALSE(keyIsMissing("YOUR KEY HERE "));
    EXPECT_FALSE(keyIsMissing(" "));
    EXPECT_FALSE(keyIsMissing("AKID"));
}

// Restores the working directory when the test ends.
class WorkingDirectory {
public:
    // The old directory is saved in the initializer list, before the body changes it. If path
    // can't be entered, current_path throws and the directory stays as it was.
    explicit WorkingDirectory(const fs::path& path) : m_saved(fs::current_path()) { fs::current_path(path); }
    // Uses the overload that reports through an error code, because an exception leaving a
    // destructor would end the program.
    ~WorkingDirectory() {
        std::error_code ignored;
        fs::current_path(m_saved, ignored);
    }
    // A copy would restore the directory a second time, at a moment nobody expects.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path m_saved;
};

// Places one s3app.ini in the working directory and another beside the executable, with different
// public keys, so the key that is read tells which file was used.
TEST(ConfigPath, IsBesideTheExecutableNotInTheWorkingDirectory) {
    // ctest sets the build directory; this test binary lives in its tests/config.
    const char* binaryDir = std::getenv("S3_TEST_BINARY_DIR");
    // Without the variable the directory comes from /proc/self/exe, Linux's link to the running
    // program, which canonical resolves to the real path.
    const fs::path exeDir =
        binaryDir != nullptr ? fs::path(binaryDir) / "tests" / "config" : fs::canonical("/proc/self/exe").parent_path();
    // Stops the test before it deletes or writes an s3app.ini in a directory that does not hold
    // this binary.
    ASSERT_TRUE(fs::exists(exeDir / "test_config")) << exeDir;

    TempDir cwd;
    cwd.write("s3app.ini", "[KEYS]\nPublicKey=from-working-directory\n");
    const fs::path besideExe = exeDir / "s3app.ini";
    fs::remove(besideExe); // left over from an interrupted run
    writeFile(besideExe, "[KEYS]\nPublicKey=from-executable-directory\n");
    // Declared right after the file is written, so the file goes even if a later check throws or
    // returns. When the test has already removed it, the second remove finds nothing and does no
    // harm.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeLater{besideExe};

    // Declared after cwd and therefore destroyed before it, so the process has left the temporary
    // directory by the time that object is destroyed.
    WorkingDirectory inCwd(cwd.path());
    // equivalent asks whether two paths lead to the same file or directory, so links and different
    // spellings don't matter. It needs existing paths, which is why the check of configPath below
    // must come before the file is removed.
    EXPECT_TRUE(fs::equivalent(fs::path(executableDirectory()), exeDir));
    EXPECT_EQ(fs::path(configPath()).filename(), "s3app.ini");
    EXPECT_TRUE(fs::equivalent(fs::path(configPath()), besideExe));
    EXPECT_EQ(readAppConfig(configPath()).publicKey, "from-executable-directory");

    // With the file gone, only the one in the working directory is left; an empty key proves that
    // there is no fallback to it.
    fs::remove(besideExe);
    EXPECT_EQ(readAppConfig(configPath()).publicKey, "") << "no file beside the executable: the working "
                                                            "directory's file must not be read";
}

} // namespace
