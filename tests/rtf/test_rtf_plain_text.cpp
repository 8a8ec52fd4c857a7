/*
 * Loads bytes that may or may not be RTF and checks both the detection and the decoded text.
 * Without the marker at the very start, the bytes are read as UTF-8 if they are valid, otherwise
 * as Windows-1252, and line ends become blocks. Characters that RTF can't carry are replaced on
 * loading, and the round-trip test relies on this: writing the document and loading it again must
 * give the same text.
 */
#include "RtfTestSupport.h"
#include "rtf/RtfCodec.h"

#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

struct PlainCase {
    const char* name;
    // A std::string with an explicit length where needed, since the bytes may contain NUL.
    std::string bytes;
    bool rtf;
    const char16_t* expected; // Markup() of the loaded document
};

class PlainText : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainText, DetectedAndDecoded) {
    EXPECT_EQ(looksLikeRtf(GetParam().bytes), GetParam().rtf);
    QTextDocument document;
    // Bold content from before must go completely, formatting included, or it would show in the
    // markup.
    document.setHtml(QStringLiteral("<b>previous</b> content"));
    loadRichTextOrPlain(document, GetParam().bytes);
    EXPECT_EQ(Markup(document), QString::fromUtf16(GetParam().expected));
}

// One invalid sequence puts the whole text on the Windows-1252 path: ED A0 80 would encode a
// surrogate, so it reads as three characters ending in the euro sign. Bytes with no character in
// that code page keep their value, so 81 becomes U+0081.
const PlainCase kPlainCases[] = {
    {"Ascii", "hello\nworld", false, u"hello\nworld"},
    {"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xe6\xbc\xa2 \xf0\x9f\x98\x80", false, u"caf\u00e9 \u20ac \u6f22 \U0001F600"},
    {"Utf8WithByteOrderMark", "\xef\xbb\xbfhi", false, u"hi"},
    {"Windows1252", "caf\xe9 \x80 \x93q\x94", false, u"caf\u00e9 \u20ac \u201cq\u201d"},
    {"Windows1252UndefinedBytes", "a\x81\x8d\x8f\x90\x9d", false, u"a\u0081\u008d\u008f\u0090\u009d"},
    {"OverlongUtf8IsNotUtf8", "\xc0\xaf", false, u"\u00c0\u00af"},
    {"EncodedSurrogateIsNotUtf8", "\xed\xa0\x80", false, u"\u00ed\u00a0\u20ac"},
    {"TruncatedUtf8IsNotUtf8", "ab\xe2\x82", false, u"ab\u00e2\u201a"},
    {"CrLfLineEnds", "one\r\ntwo\rthree", false, u"one\ntwo\nthree"},
    {"RtfMarkerNotAtStart", "text {\\rtf1\\b x}", false, u"text {\\rtf1\\b x}"},
    {"RtfMarkerAfterSpace", " {\\rtf1 x}", false, u" {\\rtf1 x}"},
    {"UpperCaseMarkerIsText", "{\\RTF1 x}", false, u"{\\RTF1 x}"},
    {"Empty", "", false, u""},
    // What RTF can't carry shows as a replacement character, so saving keeps what is shown.
    {"ControlCharactersShownAsReplacement",
     std::string("a\0b\x01"
                 "c\x1b\td\x0c",
                 9),
     false, u"a\uFFFDb\uFFFDc\uFFFD\td\uFFFD"},
    {"ObjectReplacementCharacter", "x\xef\xbf\xbcy", false, u"x\uFFFDy"},
    {"Rtf", "{\\rtf1 x}", true, u"x"},
    {"RtfWithoutVersion", "{\\rtf y}", true, u"y"},
};

// Anything loaded survives "Save to S3" and "Load from S3" with the same text.
TEST(PlainText, WhatIsLoadedSurvivesTheRoundTrip) {
    // The inputs cover NULs, a byte order mark before invalid UTF-8, a form feed, a line
    // separator, and RTF escapes for unwanted characters. The length 11 takes in the literal's
    // closing NUL.
    const std::string inputs[] = {
        std::string("nul\0here\x7f\x01", 11),
        "\xef\xbb\xbfwth>\xd8\xff\xffi bom" + std::string(20, '\0'),
        "tab\tform\x0c\xe2\x80\xa8sep",
        "{\\rtf1 a\\u1?b\\'00c\\u-4?d\\u65532?e}",
    };
    for (const std::string& bytes : inputs) {
        QTextDocument loaded;
        loadRichTextOrPlain(loaded, bytes);
        QTextDocument again;
        loadRichTextOrPlain(again, writeRtf(loaded));
        // Compared with the first loaded text and not with the input bytes, because loading may
        // already have replaced characters.
        EXPECT_EQ(again.toPlainText(), loaded.toPlainText()) << bytes;
        EXPECT_FALSE(loaded.toPlainText().contains(QChar(0))) << bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PlainText, ::testing::ValuesIn(kPlainCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
