#include "rtf/RtfTokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Kind = TRtfToken::Kind;

// Bytes outside printable ASCII as <hh>.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "<%02x>", byte);
            out += hex;
        }
    }
    return out;
}

// "prefix" + text, appended: GCC 12's Release build sees a false -Wrestrict in the
// operator+ of a literal and a temporary string once it is inlined here.
std::string tagged(const char* prefix, const std::string& text) {
    std::string out(prefix);
    out += text;
    return out;
}

// A token as the cases write it: { } \word \wordN sym:x hex:hh text:... bin:...
std::string describe(const TRtfToken& token) {
    switch (token.kind) {
    case Kind::End:
        return "end";
    case Kind::GroupOpen:
        return "{";
    case Kind::GroupClose:
        return "}";
    case Kind::ControlWord:
        return tagged("\\", std::string(token.text) + (token.hasParameter ? std::to_string(token.parameter) : ""));
    case Kind::ControlSymbol:
        return tagged("sym:", shown(std::string_view(&token.symbol, 1)));
    case Kind::HexByte: {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(token.symbol));
        return tagged("hex:", hex);
    }
    case Kind::Text:
        return tagged("text:", shown(token.text));
    case Kind::BinaryData:
        return tagged("bin:", shown(token.text));
    }
    return "?";
}

struct TokenizerCase {
    const char* name;
    std::string rtf;
    std::vector<std::string> tokens; // up to the end
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const TokenizerCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class Tokenizer : public ::testing::TestWithParam<TokenizerCase> {};

TEST_P(Tokenizer, CutsInputIntoTokens) {
    TRtfTokenizer tokenizer(GetParam().rtf);
    std::vector<std::string> tokens;
    // Far more than any case has: a tokenizer that stops advancing fails instead of hanging.
    for (int i = 0; i < 100; ++i) {
        const TRtfToken token = tokenizer.next();
        if (token.kind == Kind::End)
            break;
        tokens.push_back(describe(token));
    }
    EXPECT_EQ(tokens, GetParam().tokens);
    // The end stays the end.
    EXPECT_EQ(tokenizer.next().kind, Kind::End);
    EXPECT_EQ(tokenizer.next().kind, Kind::End);
}

const TokenizerCase kTokenizerCases[] = {
    {"Empty", "", {}},
    {"GroupsWordsAndText", "{\\rtf1\\ansi Hello}", {"{", "\\rtf1", "\\ansi", "text:Hello", "}"}},
    {"OneSpaceEndsAWord", "\\b  bold\\b0 x", {"\\b", "text: bold", "\\b0", "text:x"}},
    {"NegativeParameter", "\\li-720\\fi-5x", {"\\li-720", "\\fi-5", "text:x"}},
    {"DashWithoutDigitIsText", "\\b-x\\fs-", {"\\b", "text:-x", "\\fs", "text:-"}},
    {"HugeParametersClamped", "\\fs99999999999 \\u-99999999999 ", {"\\fs2147483647", "\\u-2147483647"}},
    {"WordAtEndOfInput", "a\\par", {"text:a", "\\par"}},
    {"ParameterAtEndOfInput", "\\fs24", {"\\fs24"}},
    {"HexEscapes", "\\'e9\\'C4\\'414", {"hex:e9", "hex:c4", "hex:41", "text:4"}},
    {"TruncatedHexEscapeAtEnd", "a\\'4", {"text:a"}},
    {"HexEscapeWithoutTwoDigits", "\\'4g\\'zz\\'", {"text:g", "text:zz"}},
    {"LoneBackslashAtEnd", "abc\\", {"text:abc"}},
    {"ControlSymbols",
     "\\~\\-\\_\\{\\}\\\\\\*\\\n\\1",
     {"sym:~", "sym:-", "sym:_", "sym:{", "sym:}", "sym:\\", "sym:*", "sym:<0a>", "sym:1"}},
    {"LineBreaksEndRunsAndVanish", "ab\r\ncd\n\r", {"text:ab", "text:cd"}},
    {"HighBytesNulAndTabAreText", std::string("\xe9\0\tz", 4), {"text:<e9><00><09>z"}},
    {"BinaryDataIsNotRtf", "\\bin3 {}\\x}", {"\\bin3", "bin:{}\\", "text:x", "}"}},
    {"BinaryLongerThanInput", "\\bin9 ab", {"\\bin9", "bin:ab"}},
    {"BinaryWithoutLength", "\\bin \\bin0 \\bin-2 {", {"\\bin", "\\bin0", "\\bin-2", "{"}},
    {"BinaryAtEndOfInput", "\\bin4", {"\\bin4"}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Tokenizer, ::testing::ValuesIn(kTokenizerCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
