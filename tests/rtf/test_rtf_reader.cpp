/*
 * Loads hand-written RTF and compares the resulting document with what it should show. Most cases
 * go through Markup, which covers text, paragraphs and the four character flags; font sizes,
 * families, colours and alignment don't show there, so separate tests read them from the fragments
 * and blocks. Each test starts from a document of its own, and the table cases fill it first to
 * prove that loading replaces the content.
 */
#include "RtfTestSupport.h"
#include "rtf/RtfCodec.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

namespace {

struct ReaderCase {
    const char* name;
    // Escapes name bytes, not characters, and the code page in force decides their meaning. \'e9
    // is an accented letter under 1252, while a font with \fcharset204 turns \'cf\'f0\'e8 into
    // three Cyrillic letters. Under 932 the pair \'82\'a0 must be joined before decoding, as it is
    // one character.
    const char* rtf;
    // A \par ends a paragraph and opens no new one until something follows that needs it. So
    // "a\par" is one block, "a\par\par" is two with the second empty, and formatting words after
    // the last \par add nothing.
    const char16_t* expected; // Markup() of the loaded document
};

// Destinations such as pictures, objects, headers and the style sheet are dropped with their
// nested groups, and so are unknown ones marked with \*. Binary data is skipped by count, not by
// braces: in "{\pict\bin3 }}}}B}" three braces are data, the fourth closes the picture, and B is
// text.
class ReaderFixture : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderFixture, LoadsExpectedDocument) {
    QTextDocument document;
    // Old text left behind would appear in the markup of each case.
    document.setPlainText(QStringLiteral("previous content"));
    loadRichTextOrPlain(document, GetParam().rtf);
    EXPECT_EQ(Markup(document), QString::fromUtf16(GetParam().expected));
}

const ReaderCase kReaderCases[] = {
    {"WordPadLike",
     "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}"
     "{\\f1\\fswiss\\fprq2\\fcharset0 Arial;}}\r\n"
     "{\\colortbl ;\\red255\\green0\\blue0;}\r\n"
     "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n"
     "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 Caf\\'e9 \\b bold\\b0  \\cf1 red\\cf0\\par\r\n"
     "\\f1\\i italic\\i0\\par\r\n}\r\n",
     u"Caf\u00e9 [b:bold] red\n[i:italic]"},
    {"UnicodeWithOneFallback", "{\\rtf1\\ansi\\uc1 Price: 5\\u8364?.}", u"Price: 5\u20ac."},
    {"UnicodeDefaultFallbackCount", "{\\rtf1\\ansi na\\u239?ve}", u"na\u00efve"},
    {"FallbackGivenAsHexByte", "{\\rtf1\\ansi\\uc1 na\\u239\\'efve}", u"na\u00efve"},
    {"NoFallbackWithUc0", "{\\rtf1\\ansi\\uc0 A\\u233 B}", u"A\u00e9B"},
    {"TwoFallbacksWithUc2", "{\\rtf1\\ansi\\uc2 A\\u233\\'65\\'65B\\u20320xxZ}", u"A\u00e9B\u4f60Z"},
    {"FallbackCountIsPerGroup", "{\\rtf1{\\uc2 \\u233 xx}\\u233 yz}", u"\u00e9\u00e9z"},
    {"FallbackEndsAtGroupBrace", "{\\rtf1\\uc3 a\\u233 {b}c}", u"a\u00e9bc"},
    {"SurrogatePair", "{\\rtf1\\uc1 x\\u-10179?\\u-8704?y}", u"x\U0001F600y"},
    {"NegativeUnicodeAbove32767", "{\\rtf1 \\u-10916?}", u"\ud55c"},
    {"IgnorableDestinations", "{\\rtf1{\\*\\generator Foo 1.0;}{\\*\\unknowndest hidden {nested} text}Hello}",
     u"Hello"},
    {"PictureSkipped", "{\\rtf1 Before {\\pict\\pngblip\\picw10\\pich10 89504e470d0a1a0a}After}", u"Before After"},
    {"ShapePictureSkipped", "{\\rtf1 A{\\*\\shppict{\\pict\\wmetafile8 0102}}{\\nonshppict{\\pict 0304}}B}", u"AB"},
    {"ObjectSkipped", "{\\rtf1 A{\\object\\objemb{\\*\\objclass Paint}{\\*\\objdata 01050000}}B}", u"AB"},
    {"BinaryDataSkipped", "{\\rtf1 A{\\pict\\bin3 }}}}B}", u"AB"},
    {"DocumentInfoStyleSheetHeaderFooter",
     "{\\rtf1{\\info{\\title T}{\\author A}}{\\stylesheet{\\s0 Normal;}}{\\header H}Body{\\footer F}}", u"Body"},
    {"TabAndLine", "{\\rtf1 a\\tab b\\line c}", u"a\tb<LS>c"},
    {"Paragraphs", "{\\rtf1 one\\par two\\par\\pard three}", u"one\ntwo\nthree"},
    {"FinalParEndsLastParagraph", "{\\rtf1 a\\par}", u"a"},
    {"SecondFinalParKeepsEmptyParagraph", "{\\rtf1 a\\par\\par }", u"a\n"},
    {"ParAfterFinalParInGroupEnds", "{\\rtf1{a\\par}{\\par}}", u"a\n"},
    {"FormattingAfterFinalParOpensNothing", "{\\rtf1 a\\par\\pard\\plain\\sect{\\*\\themedata 00}}", u"a"},
    {"OnlyParIsOneEmptyParagraph", "{\\rtf1\\pard\\par}", u""},
    {"BackslashNewlineIsParagraph", "{\\rtf1 a\\\nb}", u"a\nb"},
    {"LineBreaksInSourceIgnored", "{\\rtf1 ab\r\ncd\nef}", u"abcdef"},
    {"NestedGroupsRestoreFormatting", "{\\rtf1 x{\\b bold{\\i both}b}x}", u"x[b:bold][bi:both][b:b]x"},
    {"ToggleOffWithZero", "{\\rtf1\\b\\i x\\b0 y\\i0 z}", u"[bi:x][i:y]z"},
    {"PlainResets", "{\\rtf1\\b\\i\\ul x\\plain y}", u"[biu:x]y"},
    {"PardKeepsCharacterFormatting", "{\\rtf1\\b x\\par\\pard y}", u"[b:x]\n[b:y]"},
    {"UnderlineVariants", "{\\rtf1\\ul a\\ulnone b\\uldb c\\ul0 d\\ulwave e\\ulnone f}", u"[u:a]b[u:c]d[u:e]f"},
    {"Strike", "{\\rtf1\\strike a\\strike0 b\\striked1 c}", u"[s:a]b[s:c]"},
    {"EscapedSymbols", "{\\rtf1 \\{x\\} back\\\\slash}", u"{x} back\\slash"},
    {"SpecialSpacesAndHyphens", "{\\rtf1 a\\~b\\-c\\_d}", u"a\u00a0b\u00adc\u2011d"},
    {"NamedPunctuation", "{\\rtf1 \\lquote a\\rquote  \\ldblquote b\\rdblquote \\emdash\\endash\\bullet}",
     u"\u2018a\u2019 \u201cb\u201d\u2014\u2013\u2022"},
    {"UnknownControlWordsIgnored", "{\\rtf1\\foo\\bar12 Hi\\baz-3 !}", u"Hi!"},
    {"RawHighBytesInCodePage", "{\\rtf1\\ansi \xe9t\xe9 \x80}", u"\u00e9t\u00e9 \u20ac"},
    {"HexBytesInCentralEuropeanCodePage", "{\\rtf1\\ansi\\ansicpg1250 \\'e8\\'9a}", u"\u010d\u0161"},
    {"HexBytesInFontCharset",
     "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 Arial Cyr;}}"
     "\\'e9 \\f1\\'cf\\'f0\\'e8}",
     u"\u00e9 \u041f\u0440\u0438"},
    {"DoubleByteCodePage", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0\\'82\\'a2}", u"\u3042\u3044"},
    {"Utf8CodePage", "{\\rtf1\\ansi\\ansicpg65001 \\'c3\\'a9}", u"\u00e9"},
    {"FieldResultShown", "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"http://127.0.0.1/\"}{\\fldrslt link}} end}",
     u"link end"},
    {"TableCellsFlattened", "{\\rtf1\\trowd\\cellx1000\\cellx2000 a\\cell b\\cell\\row after}", u"a\tb\t\nafter"},
    {"TextAfterDocumentIgnored", "{\\rtf1 inside}outside", u"inside"},
};

// The case name becomes the test's suffix, so each must be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderFixture, ::testing::ValuesIn(kReaderCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RtfReader, FontSizesFromHalfPoints) {
    QTextDocument document;
    // \fs counts half points: 36 gives 18 points and 19 gives 9.5. \plain goes back to RTF's
    // default of 24 half points, hence 12 for the last run.
    loadRichTextOrPlain(document, "{\\rtf1\\fs36 big\\fs19 small\\plain normal}");
    std::vector<std::pair<QString, double>> runs;
    // Walks the fragments of the first block. Qt joins neighbouring text of equal format, so each
    // size gives one entry.
    for (auto it = document.begin().begin(); !it.atEnd(); ++it) {
        runs.emplace_back(it.fragment().text(), it.fragment().charFormat().fontPointSize());
    }
    const std::vector<std::pair<QString, double>> expected = {
        {QStringLiteral("big"), 18.0}, {QStringLiteral("small"), 9.5}, {QStringLiteral("normal"), 12.0}};
    EXPECT_EQ(runs, expected);
}

TEST(RtfReader, FontTableAndColourTableApplied) {
    QTextDocument document;
    // \deff1 makes Courier New the font before any \f word. The nested \panose group inside that
    // font's entry must not leak into its name. The colour table starts with an empty entry, the
    // automatic colour at index 0, so \cf1 is the first real one and \cf0 takes the colour away.
    // Changing the colour leaves the font alone, so the last two runs stay in Times.
    loadRichTextOrPlain(document, "{\\rtf1\\deff1{\\fonttbl{\\f0\\froman Times;}{\\f1\\fmodern{\\*\\panose 0}"
                                  "Courier New;}}{\\colortbl;\\red0\\green128\\blue255;\\red9\\green8\\blue7}"
                                  "a\\f0\\cf1 b\\cf2 c\\cf0 d}");
    std::vector<std::tuple<QString, QString, QColor>> runs;
    for (auto it = document.begin().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        const QStringList families = format.fontFamilies().toStringList();
        // value(0) gives an empty string when no family is set. An unset foreground is recorded as
        // an invalid colour, since foreground() would hand back a default brush that looks like
        // real black.
        runs.emplace_back(it.fragment().text(), families.value(0),
                          format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor());
    }
    const std::vector<std::tuple<QString, QString, QColor>> expected = {
        {QStringLiteral("a"), QStringLiteral("Courier New"), QColor()},
        {QStringLiteral("b"), QStringLiteral("Times"), QColor(0, 128, 255)},
        {QStringLiteral("c"), QStringLiteral("Times"), QColor(9, 8, 7)},
        {QStringLiteral("d"), QStringLiteral("Times"), QColor()},
    };
    EXPECT_EQ(runs, expected);
}

struct AlignmentCase {
    const char* name;
    const char* rtf;
    // One entry for each block, in document order, so the number of paragraphs is checked as well.
    std::vector<Qt::Alignment> expected;
};

class ReaderAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(ReaderAlignment, EachParagraphTakesThePropertiesInForceAtItsEnd) {
    QTextDocument document;
    loadRichTextOrPlain(document, GetParam().rtf);
    std::vector<Qt::Alignment> alignments;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Drops the vertical bits, which RTF paragraph alignment says nothing about.
        alignments.push_back(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask);
    }
    EXPECT_EQ(alignments, GetParam().expected);
}

// In "{\rtf1\qr{\qj d}\par}" the closing brace undoes \qj before \par is reached, so the paragraph
// is right-aligned although its text was typed under \qj. After the last \par, \pard\qr must not
// change the paragraph that already ended. A final paragraph without \par takes what is in force
// at the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Paragraphs, ReaderAlignment,
    ::testing::Values(AlignmentCase{"PardResets",
                                    "{\\rtf1\\pard\\qc a\\par\\pard b\\par\\qr c\\par\\qj d\\par}",
                                    {Qt::AlignHCenter, Qt::AlignLeft, Qt::AlignRight, Qt::AlignJustify}},
                      AlignmentCase{"GroupEndsBeforePar", "{\\rtf1\\qr{\\qj d}\\par}", {Qt::AlignRight}},
                      AlignmentCase{"AfterFinalParIgnored", "{\\rtf1\\qc a\\par\\pard\\qr}", {Qt::AlignHCenter}},
                      AlignmentCase{
                          "LastParagraphWithoutPar", "{\\rtf1 a\\par\\qj b}", {Qt::AlignLeft, Qt::AlignJustify}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
