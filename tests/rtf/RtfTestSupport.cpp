/*
 * Turns a QTextDocument into a short string for comparisons and makes simple checks on RTF text.
 * Markup walks the blocks and their fragments, gathers text while the flags stay the same, and
 * hands each finished run to appendRun. The RTF helpers scan bytes without parsing, so they can
 * judge the writer's output independently of the reader.
 */
#include "RtfTestSupport.h"

#include <QFont>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <cctype>

namespace {

QString flagsOf(const QTextCharFormat& format) {
    QString flags;
    // DemiBold and heavier weights count as bold, so the exact weight doesn't show in the result.
    if (format.fontWeight() >= QFont::DemiBold) {
        flags += QLatin1Char('b');
    }
    if (format.fontItalic()) {
        flags += QLatin1Char('i');
    }
    if (format.fontUnderline()) {
        flags += QLatin1Char('u');
    }
    if (format.fontStrikeOut()) {
        flags += QLatin1Char('s');
    }
    return flags;
}

void appendRun(QString& out, const QString& flags, const QString& text) {
    // Lets Markup flush without checking: the first flag change in a block may come before there
    // is text.
    if (text.isEmpty()) {
        return;
    }
    QString shown = text;
    shown.replace(QChar(QChar::LineSeparator), QStringLiteral("<LS>"));
    if (flags.isEmpty()) {
        out += shown;
    } else {
        out += QLatin1Char('[') + flags + QLatin1Char(':') + shown + QLatin1Char(']');
    }
}

} // namespace

QString Markup(const QTextDocument& document) {
    QString out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Written between blocks, so an empty last block still shows as a trailing newline.
        if (block != document.begin()) {
            out += QLatin1Char('\n');
        }
        QString flags;
        QString text;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString fragmentFlags = flagsOf(fragment.charFormat());
            // Qt also splits fragments for differences such as colour or size; those don't end a
            // run here.
            if (fragmentFlags != flags) {
                appendRun(out, flags, text);
                text.clear();
                flags = fragmentFlags;
            }
            text += fragment.text();
        }
        // The loop flushes on a change of flags alone, so the last run of the block is still
        // waiting.
        appendRun(out, flags, text);
    }
    return out;
}

bool IsAscii(const std::string& bytes) {
    for (char c : bytes) {
        // Plain char may be signed, and a high byte would then compare as negative.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool BracesBalanced(const std::string& rtf) {
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        const char c = rtf[i];
        if (c == '\\') {
            ++i; // an escaped brace or backslash is text
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth < 0) {
                // Stops at once, since "}{" would otherwise end at depth zero and pass.
                return false;
            }
        }
    }
    return depth == 0;
}

int ParagraphMarks(const std::string& rtf) {
    int count = 0;
    for (std::size_t at = rtf.find("\\par"); at != std::string::npos; at = rtf.find("\\par", at + 1)) {
        const std::size_t after = at + 4;
        // A letter after the four characters means a longer word such as \pard. The end of the
        // text also ends the word.
        if (after >= rtf.size() || !std::isalpha(static_cast<unsigned char>(rtf[after]))) {
            ++count;
        }
    }
    return count;
}
