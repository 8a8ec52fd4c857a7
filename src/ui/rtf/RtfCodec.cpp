/*
 * Fills a document from bytes of unknown format: RTF by its opening characters, otherwise plain
 * text, read as UTF-8 if valid and as Windows-1252 if not.
 */
#include "RtfCodec.h"

#include "CodePage.h"
#include "RtfReader.h"

#include <QTextDocument>

#include <string_view>

namespace {

// Plain text keeps its lines; CR LF and lone CR become line feeds, which setPlainText turns into blocks.
QString normalizeLineEnds(const QString& text) {
    QString result = text;
    // Pairs go first; replacing lone CRs first would turn each CR LF into two line feeds.
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

} // namespace

bool LooksLikeRtf(const std::string& bytes) {
    return std::string_view(bytes).starts_with("{\\rtf");
}

void LoadRichTextOrPlain(QTextDocument& document, const std::string& bytes) {
    if (LooksLikeRtf(bytes)) {
        ReadRtfInto(document, bytes);
        return;
    }
    std::string_view view(bytes);
    QString text;
    if (IsValidUtf8(view)) {
        // The byte order mark is dropped so that it does not become part of the text.
        if (view.starts_with("\xEF\xBB\xBF")) {
            view.remove_prefix(3);
        }
        text = QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
    } else {
        text = DecodeWindows1252(view);
    }
    document.setPlainText(normalizeLineEnds(text));
}
