/*
 * Converts bytes in legacy code pages to text, and replaces characters in a text that RTF cannot
 * carry. decodeCodePage() is the general entry: UTF-8 goes to Qt's own decoder, Windows-1252 to
 * the table here, and other pages to a named converter when Qt offers one, with Windows-1252 as
 * the fallback. Whether a converter exists is kept in a cache that all callers share under a
 * mutex. Decoding by the table gives one UTF-16 unit for each byte and has no failing input.
 */
#include "rtf/CodePage.h"

#include <QStringDecoder>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

namespace {

// 0x80..0x9F of Windows-1252; the rest of the code page equals Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Page 1252 is left out because decodeWindows1252() handles it, and 65001 because decodeCodePage()
// tests for it first; like unknown pages they give nullptr.
const char* converterName(int codePage) {
    switch (codePage) {
    case 437:
        return "IBM437";
    case 850:
        return "IBM850";
    case 874:
        return "windows-874";
    case 932:
        return "windows-932";
    case 936:
        return "windows-936";
    case 949:
        return "windows-949";
    case 950:
        return "windows-950";
    case 1250:
        return "windows-1250";
    case 1251:
        return "windows-1251";
    case 1253:
        return "windows-1253";
    case 1254:
        return "windows-1254";
    case 1255:
        return "windows-1255";
    case 1256:
        return "windows-1256";
    case 1257:
        return "windows-1257";
    case 1258:
        return "windows-1258";
    case 10000:
        return "macintosh";
    default:
        return nullptr;
    }
}

// Opening a converter is costly and its availability never changes, so it is probed once per code page.
bool converterAvailable(int codePage) {
    static std::mutex mutex;
    static std::map<int, bool> known;
    // Held during the probe as well, so two threads cannot probe the same page at once.
    std::lock_guard lock(mutex);
    auto it = known.find(codePage);
    if (it == known.end()) {
        const char* name = converterName(codePage);
        // A page without a name is cached as unavailable, and the null test keeps nullptr from
        // reaching the decoder.
        bool ok = name != nullptr && QStringDecoder(name, QStringConverter::Flag::Stateless).isValid();
        it = known.emplace(codePage, ok).first;
    }
    return it->second;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        // The smallest code point that needs this many bytes; a lower result is an overlong form.
        // C0 AF decodes to 0x2F, which is below 0x80, and is refused.
        std::uint32_t minimum = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2;
            codePoint = b0 & 0x1Fu;
            minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
            codePoint = b0 & 0x0Fu;
            minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
            codePoint = b0 & 0x07u;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused before its missing bytes are read.
        if (n - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (b & 0x3Fu);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

QString decodeWindows1252(std::string_view bytes) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b >= 0x80 && b < 0xA0) {
            // Byte 0x99 takes entry 25, which is U+2122.
            text.append(QChar(kWindows1252High[b - 0x80u]));
        } else {
            text.append(QChar(static_cast<char16_t>(b)));
        }
    }
    return text;
}

QString decodeCodePage(int codePage, std::string_view bytes) {
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (codePage == 65001) {
        // Stateless: a character cut off at the end of bytes is not held back for a later call.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        return decoder(view);
    }
    // 1252 is tested first, which spares it the lock and the lookup.
    if (codePage == 1252 || !converterAvailable(codePage)) {
        return decodeWindows1252(bytes);
    }
    QStringDecoder decoder(converterName(codePage), QStringConverter::Flag::Stateless);
    return decoder(view);
}

int codePageForCharset(int charset) {
    switch (charset) {
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    case 254:
        return 437;
    default:
        return 0;
    }
}

void replaceUnwritable(QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Steps onto the low half, and the loop's own increment then leaves the pair. A
            // surrogate that reaches the test below is therefore unpaired.
            ++i;
            continue;
        }
        const char16_t unit = ch.unicode();
        // A carriage return counts as a control here, so a caller that wants to keep its line ends
        // must turn them into line feeds first.
        const bool control = unit < 0x20 && unit != u'\t' && unit != u'\n';
        if (control || ch.isSurrogate() || unit == 0xFFFC)
            text[i] = QChar(QChar::ReplacementCharacter);
    }
}
