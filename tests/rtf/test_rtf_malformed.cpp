/*
 * Feeds damaged RTF to loadRichTextOrPlain and checks that it still gives usable text. The table
 * pins the exact result for known kinds of damage, from cut-off escapes to thousands of nested
 * groups. The mutation test instead edits a document made by writeRtf at random and checks rules
 * that hold for whatever text comes out, as the exact result can't be foretold.
 */
#include "RtfTestSupport.h"
#include "rtf/RtfCodec.h"

#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    // Reserved up front, as the deep nesting cases repeat a piece 10000 times.
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct MalformedCase {
    const char* name;
    std::string rtf;
    const char16_t* expected; // Markup() of the loaded document
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, GivesBestEffortText) {
    QTextDocument document;
    loadRichTextOrPlain(document, GetParam().rtf);
    EXPECT_EQ(Markup(document), QString::fromUtf16(GetParam().expected));
}

const MalformedCase kMalformedCases[] = {
    {"MissingClosingBraces", "{\\rtf1 abc{\\b def", u"abc[b:def]"},
    {"ExtraClosingBraces", "{\\rtf1 abc}}}def", u"abc"},
    {"OnlyTheMarker", "{\\rtf", u""},
    {"TruncatedHexEscape", "{\\rtf1 abc\\'", u"abc"},
    {"HalfHexEscape", "{\\rtf1 abc\\'4", u"abc"},
    {"BadHexEscape", "{\\rtf1 abc\\'zz}", u"abczz"},
    {"TruncatedUnicode", "{\\rtf1 abc\\u", u"abc"},
    {"TruncatedUnicodeBeforeFallback", "{\\rtf1 abc\\u233", u"abc\u00e9"},
    {"LoneBackslashAtEnd", "{\\rtf1 abc\\", u"abc"},
    {"BinaryLongerThanInput", "{\\rtf1 abc\\bin999999 xyz}", u"abc"},
    {"OutOfRangeUnicodeDropped", "{\\rtf1 a\\u70000?b\\u12?c}", u"abc"},
    {"HugeParameters", "{\\rtf1\\fs99999999999999 a\\f123456789012 b\\cf-5 c}", u"abc"},
    {"LoneSurrogateReplaced", "{\\rtf1 a\\u-10179?b}", u"a\ufffdb"},
    {"DeepNestingClosed", "{\\rtf1 " + repeat("{", 10000) + "deep" + repeat("}", 10000) + " tail}", u"deep tail"},
    {"DeepNestingNeverClosed", "{\\rtf1 " + repeat("{\\b ", 10000) + "x", u"[b:x]"},
    {"DeepSkippedDestinationEndsWithItsGroup",
     "{\\rtf1 " + repeat("{", 300) + "{\\*\\hidden gone}shown" + repeat("}", 300) + " end}", u"shown end"},
    {"DeepFormattingRestoredAfterwards", "{\\rtf1 " + repeat("{", 300) + "\\b x" + repeat("}", 300) + "y}", u"[b:x]y"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Malformed, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Whatever the damage, the editor only ever receives well-formed text: no lone surrogates and no control
// characters but the tab.
TEST(RtfReaderRobustness, MutatedDocumentsGiveCleanText) {
    QTextDocument source;
    // Mixes formatting, an accent, the euro sign, a character outside the 16-bit range and a tab,
    // so the edits hit many kinds of escapes.
    source.setHtml(QStringLiteral("<p><b>Bold</b> <i>caf\u00e9</i> \u20ac \U0001F600</p><p><u>second</u>\tline</p>"));
    const std::string rtf = writeRtf(source);
    // Mostly characters that mean something in RTF, plus a raw high byte, so that edits tend to
    // break the structure rather than the words.
    const std::string alphabet = "{}\\'*;u0123456789- abcdef\xe9";
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        std::string mutated = rtf;
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a text that isn't empty, which is why an emptied one is refilled
            // after each edit.
            const std::size_t at = random() % mutated.size();
            switch (random() % 3) {
            case 0:
                mutated[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Removes one to four bytes. Near the end the sum can pass the size, and substr
                // throws for such a start: with size 10, at 9 and 3 extra, 13 is cut to 10.
                mutated = mutated.substr(0, at) + mutated.substr(std::min(mutated.size(), at + 1 + random() % 4));
                break;
            default:
                mutated = mutated.substr(0, at) + alphabet[random() % alphabet.size()] + mutated.substr(at);
                break;
            }
            if (mutated.empty()) {
                mutated.push_back('{');
            }
        }
        if (round % 5 == 0) {
            // Comes after the edits because it may leave nothing, and an empty input is a valid
            // round too.
            mutated.resize(random() % mutated.size()); // truncated anywhere
        }
        QTextDocument document;
        loadRichTextOrPlain(document, mutated);
        // The raw text keeps Qt's special characters as stored, with U+2029 between blocks, which
        // passes the check below.
        const QString text = document.toRawText();
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar ch = text.at(i);
            if (ch.isHighSurrogate()) {
                ASSERT_TRUE(i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) << mutated;
                // Steps over the low half, so a low surrogate met at the top of the loop has no
                // partner.
                ++i;
                continue;
            }
            ASSERT_FALSE(ch.isSurrogate()) << mutated;
            ASSERT_TRUE(ch.unicode() >= 0x20 || ch == QLatin1Char('\t')) << mutated;
        }
    }
}

} // namespace
