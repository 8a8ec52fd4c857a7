#pragma once

#include <cstddef>
#include <string_view>

// One lexical piece of an RTF document.
struct TRtfToken {
    enum class Kind {
        End,           // the input is used up
        GroupOpen,     // {
        GroupClose,    // }
        ControlWord,   // \name or \nameN; text is the name
        ControlSymbol, // \ and one byte that is not a letter or a quote; symbol is that byte
        HexByte,       // \'hh; symbol is the byte
        Text,          // a run of plain bytes, never holding a brace, a backslash, CR or LF
        BinaryData,    // the raw bytes a \binN word announces; text is them
    };

    Kind kind = Kind::End;
    std::string_view text;
    bool hasParameter = false;
    int parameter = 0; // a control word's, clamped to +-2147483647
    char symbol = 0;
};

// Cuts RTF bytes into tokens, one at a time and without recursion; it knows nothing of groups beyond their
// braces. Malformed input still gives tokens: a backslash at the very end and a \' without two hex digits give
// none (the hex digit that is there is dropped with it), a '-' not followed by a digit is not a parameter's
// sign, and a \bin longer than the input takes what is left. CR and LF end a text run and are dropped, as RTF
// wants; the single space that ends a control word belongs to the word.
class TRtfTokenizer {
public:
    explicit TRtfTokenizer(std::string_view input) : m_input(input) {}

    // The next token; Kind::End at the end of the input and on every call after.
    TRtfToken next();

private:
    TRtfToken controlWord();
    TRtfToken text();

    std::string_view m_input;
    std::size_t m_pos = 0;
    // Raw bytes the last \bin announced, still to come as one BinaryData token.
    std::size_t m_binaryLength = 0;
};
