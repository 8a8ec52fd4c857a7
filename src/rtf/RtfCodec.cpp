/*
 * Fills the editor's document from stored bytes: RTF goes to readRtfInto(), while anything else is
 * decoded, has its line ends unified and is set as plain text.
 */
#include "rtf/RtfCodec.h"

#include "rtf/CodePage.h"
#include "rtf/RtfReader.h"

#include <QTextDocument>

#include <string_view>

namespace {

// Plain text keeps its lines; CR LF and lone CR become line feeds, which setPlainText turns into blocks.
QString normalizeLineEnds(const QString& text) {
    QString result = text;
    // The pair goes first; otherwise its CR would become a second line feed.
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

} // namespace

bool looksLikeRtf(const std::string& bytes) {
    return std::string_view(bytes).starts_with("{\\rtf");
}

void loadRichTextOrPlain(QTextDocument& document, const std::string& bytes) {
    if (looksLikeRtf(bytes)) {
        readRtfInto(document, bytes);
        return;
    }
    std::string_view view(bytes);
    QString text;
    if (isValidUtf8(view)) {
        if (view.starts_with("\xEF\xBB\xBF")) {
            view.remove_prefix(3);
        }
        text = QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
    } else {
        text = decodeWindows1252(view);
    }
    text = normalizeLineEnds(text);
    // Comes after the line ends, because it would turn a remaining CR into U+FFFD.
    replaceUnwritable(text);
    document.setPlainText(text);
}
