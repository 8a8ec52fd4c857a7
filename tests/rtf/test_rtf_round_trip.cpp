/*
 * Writes documents as RTF and reads them back, checking both the exact text of the output and what
 * survives the trip. The table describes documents as blocks of flagged spans; build turns them
 * into a QTextDocument, and the test compares block count, text and markup after reading. The
 * writer tests look for particular escapes in the output, because a round trip alone can't show a
 * form that this reader accepts and others don't. The last test covers the properties that Markup
 * leaves out.
 */
#include "RtfTestSupport.h"
#include "rtf/RtfCodec.h"

#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Span {
    const char16_t* text;
    // The order of the letters doesn't matter; an empty string means plain text.
    const char* flags; // any of "bius"
};

struct RoundTripCase {
    const char* name;
    // The outer list holds paragraphs and the inner one their spans. An empty inner list is an
    // empty paragraph, which must survive as a block.
    std::vector<std::vector<Span>> blocks;
};

// Sets each of the four properties either way, so a plain span says outright that it is not bold,
// italic, underlined or struck out.
QTextCharFormat formatFor(const char* flags) {
    const std::string f = flags;
    QTextCharFormat format;
    format.setFontWeight(f.find('b') != std::string::npos ? QFont::Bold : QFont::Normal);
    format.setFontItalic(f.find('i') != std::string::npos);
    format.setFontUnderline(f.find('u') != std::string::npos);
    format.setFontStrikeOut(f.find('s') != std::string::npos);
    return format;
}

void build(QTextDocument& document, const RoundTripCase& c) {
    QTextCursor cursor(&document);
    bool first = true;
    for (const auto& block : c.blocks) {
        // A new document already has one block, so a break is inserted from the second paragraph
        // on. Inserting one each time would put an empty paragraph at the front.
        if (!first) {
            cursor.insertBlock();
        }
        first = false;
        for (const Span& span : block) {
            cursor.insertText(QString::fromUtf16(span.text), formatFor(span.flags));
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadBackGivesSameTextAndRuns) {
    QTextDocument original;
    build(original, GetParam());
    const std::string rtf = writeRtf(original);

    EXPECT_TRUE(rtf.starts_with("{\\rtf1")) << rtf;
    // Anything outside ASCII has to be written as an escape, so that the output reads the same in
    // any code page.
    EXPECT_TRUE(IsAscii(rtf)) << rtf;
    EXPECT_TRUE(BracesBalanced(rtf)) << rtf;
    EXPECT_TRUE(looksLikeRtf(rtf));

    QTextDocument readBack;
    // Must vanish on loading, or the comparisons below would see it.
    readBack.setPlainText(QStringLiteral("old content that must go"));
    loadRichTextOrPlain(readBack, rtf);
    // Compared apart from the text, so that a lost or added final paragraph is named directly.
    EXPECT_EQ(readBack.blockCount(), original.blockCount()) << rtf;
    EXPECT_EQ(readBack.toPlainText(), original.toPlainText()) << rtf;
    EXPECT_EQ(Markup(readBack), Markup(original)) << rtf;

    // A second pass changes nothing: the reader's output is what the writer expects.
    EXPECT_EQ(writeRtf(readBack), rtf);
}

const RoundTripCase kRoundTripCases[] = {
    {"Empty", {{}}},
    {"PlainWord", {{{u"Hello", ""}}}},
    {"BoldItalicUnderlineStrike",
     {{{u"plain ", ""},
       {u"bold", "b"},
       {u" ", ""},
       {u"italic", "i"},
       {u"under", "u"},
       {u"struck", "s"},
       {u"all", "bius"}}}},
    {"Paragraphs", {{{u"first", "b"}}, {{u"second", ""}}, {{u"third", "i"}}}},
    {"EmptyBlocksKept", {{{u"a", ""}}, {}, {{u"b", ""}}, {}}},
    {"Accents", {{{u"caf\u00e9 ", ""}, {u"\u00fcber", "b"}, {u" 5\u20ac", "i"}}}},
    {"CjkAndHangul", {{{u"\u6f22\u5b57", "u"}, {u" \ud55c\uad6d\uc5b4", ""}}}},
    {"Emoji", {{{u"smile \U0001F600 ", ""}, {u"\U0001F680", "b"}}}},
    {"RtfSpecialCharacters", {{{u"{braces} and \\backslash\\ ", ""}, {u"{b}", "b"}}}},
    {"TabsAndLineSeparators", {{{u"a\tb", ""}, {u"c\u2028d", "b"}}, {{u"\t", ""}}}},
    {"DigitsAfterFormatChange", {{{u"1", "b"}, {u"2", ""}, {u"-3", "i"}, {u" 4", ""}}}},
    {"SpecialSpaces", {{{u"no\u00a0break soft\u00adhyphen non\u2011breaking", ""}}}},
};

INSTANTIATE_TEST_SUITE_P(Documents, RoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RtfWriter, EmptyDocumentIsSmallValidRtf) {
    QTextDocument empty;
    const std::string rtf = writeRtf(empty);
    EXPECT_TRUE(rtf.starts_with("{\\rtf1\\ansi\\ansicpg1252\\deff0")) << rtf;
    EXPECT_NE(rtf.find("{\\fonttbl{\\f0"), std::string::npos) << rtf;
    // Even an empty document has one block, and that block gets its mark.
    EXPECT_EQ(ParagraphMarks(rtf), 1) << rtf;
    EXPECT_TRUE(BracesBalanced(rtf)) << rtf;
    EXPECT_LT(rtf.size(), 200u) << rtf;

    QTextDocument readBack;
    // Two lines at first, so a block count of one proves that they were replaced.
    readBack.setPlainText(QStringLiteral("x\ny"));
    loadRichTextOrPlain(readBack, rtf);
    EXPECT_EQ(readBack.blockCount(), 1);
    EXPECT_TRUE(readBack.toPlainText().isEmpty());
}

struct EncodingCase {
    const char16_t* text;
    // Searched for anywhere in the output, so the header and the formatting around it don't
    // matter.
    const char* expected;
};

class WriterEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(WriterEncoding, CharacterIsWrittenAsExpected) {
    QTextDocument document;
    document.setPlainText(QString::fromUtf16(GetParam().text));
    const std::string rtf = writeRtf(document);
    EXPECT_NE(rtf.find(GetParam().expected), std::string::npos) << rtf;
}

INSTANTIATE_TEST_SUITE_P(Characters, WriterEncoding,
                         ::testing::Values(EncodingCase{u"\u00e9", "\\u233e"},                 // accent: base letter
                                           EncodingCase{u"\u20ac", "\\u8364?"},                // euro sign
                                           EncodingCase{u"\ud55c", "\\u-10916?"},              // above 32767: negative
                                           EncodingCase{u"\U0001F600", "\\u-10179?\\u-8704?"}, // surrogate pair
                                           EncodingCase{u"a{b}c\\", "a\\{b\\}c\\\\"}, EncodingCase{u"x\ty", "x\\tab y"},
                                           EncodingCase{u"x\u2028y", "x\\line y"}));

TEST(RtfWriter, OneParEndsEachBlock) {
    QTextDocument document;
    document.setPlainText(QStringLiteral("one\ntwo\nthree"));
    const std::string rtf = writeRtf(document);
    EXPECT_EQ(ParagraphMarks(rtf), 3) << rtf;
    const std::size_t last = rtf.find("three");
    // Fatal on failure, since substr throws when given npos.
    ASSERT_NE(last, std::string::npos) << rtf;
    // The last block ends with \par as well, just before the closing brace. The reader takes that
    // mark as the end of the paragraph, so no extra block appears.
    EXPECT_EQ(rtf.substr(last), "three\\par\n}\n");
}

TEST(RtfWriter, FontFamilySizeColourAndAlignmentSurvive) {
    QTextDocument original;
    QTextCursor cursor(&original);
    QTextCharFormat big;
    big.setFontPointSize(18);
    big.setFontFamilies(QStringList{QStringLiteral("Courier New")});
    big.setForeground(QColor(200, 10, 30));
    cursor.insertText(QStringLiteral("big"), big);
    QTextCharFormat small;
    // Has no family or colour of its own, which lets the check below catch the first run's colour
    // spreading to it.
    small.setFontPointSize(9.5);
    cursor.insertText(QStringLiteral("small"), small);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    cursor.insertBlock(centred);
    cursor.insertText(QStringLiteral("centred"));

    const std::string rtf = writeRtf(original);
    // Sizes are stored in half points, so 18 becomes 36 and 9.5 becomes 19 without rounding.
    EXPECT_NE(rtf.find("\\fs36"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\fs19"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("Courier New;"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\red200\\green10\\blue30;"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\qc"), std::string::npos) << rtf;

    QTextDocument readBack;
    loadRichTextOrPlain(readBack, rtf);
    const QTextBlock first = readBack.begin();
    auto it = first.begin();
    // An iterator at the end has no fragment to read, so the test must stop here if the block came
    // back empty.
    ASSERT_FALSE(it.atEnd());
    const QTextCharFormat bigBack = it.fragment().charFormat();
    EXPECT_EQ(it.fragment().text(), QStringLiteral("big"));
    EXPECT_DOUBLE_EQ(bigBack.fontPointSize(), 18.0);
    EXPECT_EQ(bigBack.fontFamilies().toStringList(), QStringList{QStringLiteral("Courier New")});
    EXPECT_EQ(bigBack.foreground().color(), QColor(200, 10, 30));
    // The two runs differ in size, so Qt keeps them as separate fragments and the second is the
    // small one.
    ++it;
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it.fragment().text(), QStringLiteral("small"));
    EXPECT_DOUBLE_EQ(it.fragment().charFormat().fontPointSize(), 9.5);
    // Checks that the colour was switched off again, without fixing which default colour takes its
    // place.
    EXPECT_FALSE(it.fragment().charFormat().foreground().color() == QColor(200, 10, 30));
    // Alignment belongs to the block and not to the text, so it is read from the second
    // paragraph's block format.
    EXPECT_EQ(first.next().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

} // namespace
