/*
 * Splits bodies into lines at LF, CR or CRLF and checks that joining and normalising agree with
 * that split. Each table row holds a body and its lines; the parameterised test builds the
 * expected CRLF text from those lines, so one row checks three functions. The plain tests below it
 * use other terminators and compare whole bodies that differ in their line ends.
 */
#include "listing/TextLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LinesCase {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LinesCase& c) {
    return out << c.name;
}

const LinesCase kLinesCases[] = {
    {"Empty", "", {}},
    {"OneLineNoEnd", "abc", {"abc"}},
    {"OneLineLf", "abc\n", {"abc"}},
    {"OneLineCrLf", "abc\r\n", {"abc"}},
    {"OneLineCr", "abc\r", {"abc"}},
    {"LfBetween", "a\nb", {"a", "b"}},
    {"CrLfBetween", "a\r\nb\r\n", {"a", "b"}},
    {"CrBetween", "a\rb\r", {"a", "b"}},
    {"EmptyLineLf", "a\n\nb", {"a", "", "b"}},
    {"OnlyCrLf", "\r\n", {""}},
    {"LfThenCrIsTwoEnds", "\n\r", {"", ""}},
    {"CrThenCrLf", "a\r\r\nb", {"a", "", "b"}},
    {"MixedEnds", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
    {"BlanksAndTabsKept", " a \t\n\tb ", {" a \t", "\tb "}},
    {"EightBitAndNulKept", std::string("\xE9\x00z\n\xFF", 5), {std::string("\xE9\x00z", 3), "\xFF"}},
};

class TextLinesTable : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TextLinesTable, SplitsLikeAStringList) {
    const LinesCase& c = GetParam();
    EXPECT_EQ(splitLines(c.body), c.lines);

    // The last line gets a terminator too: "a\nb" has to come out as "a\r\nb\r\n", while a body
    // without lines gives an empty text.
    std::string expectedText;
    for (const std::string& line : c.lines)
        expectedText += line + "\r\n";
    EXPECT_EQ(bodyAsCrLfText(c.body), expectedText);
    EXPECT_EQ(joinLines(c.lines, "\r\n"), expectedText);
}

INSTANTIATE_TEST_SUITE_P(Bodies, TextLinesTable, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(JoinLines, EveryLineFollowedByTheTerminator) {
    EXPECT_EQ(joinLines({}, "\r\n"), "");
    EXPECT_EQ(joinLines({""}, "\n"), "\n");
    EXPECT_EQ(joinLines({"a", "", "b"}, "\n"), "a\n\nb\n");
    EXPECT_EQ(joinLines({"a", "b"}, ""), "ab");
}

TEST(BodyAsCrLfText, SameTextWhateverTheLineEnds) {
    const std::string crlf = bodyAsCrLfText("<a>\r\n<b/>\r\n</a>\r\n");
    EXPECT_EQ(crlf, "<a>\r\n<b/>\r\n</a>\r\n");
    // The last line has no end here, yet the result must equal the terminated form.
    EXPECT_EQ(bodyAsCrLfText("<a>\n<b/>\n</a>"), crlf);
    EXPECT_EQ(bodyAsCrLfText("<a>\r<b/>\r</a>\r"), crlf);
}

} // namespace
