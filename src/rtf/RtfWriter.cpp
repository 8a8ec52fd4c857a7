/*
 * Turns a QTextDocument into RTF made of ASCII bytes. write() goes through the blocks first;
 * writeBlock() resolves each text fragment to character properties, writes control words for those
 * that changed since the previous fragment, then the escaped text. Resolving also registers fonts
 * and colours, and the indexes it hands out link \f and \cf in the body to the tables that write()
 * puts in front. The properties last written and the pending delimiter run through the whole pass,
 * so a Writer serves for one write() call.
 */
#include "rtf/RtfCodec.h"

#include <QColor>
#include <QFont>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextFragment>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The character properties that the document body carries, resolved against the document's default font.
struct CharProps {
    // These defaults must match what a reader assumes before any control word: plain text, 12
    // points, font 0, automatic colour. m_current starts with them, so text that has them gets no
    // control words.
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int halfPoints = 24;
    int font = 0;
    int color = 0;
    bool operator==(const CharProps&) const = default;
};

class Writer {
public:
    explicit Writer(const QTextDocument& document) : m_document(document) {
        const QFont defaultFont = document.defaultFont();
        m_defaultFamily = defaultFont.family();
        // pointSizeF() is -1 for a font sized in pixels; 12 points stand in then.
        m_defaultPointSize = defaultFont.pointSizeF() > 0 ? defaultFont.pointSizeF() : 12.0;
        m_defaultBold = defaultFont.bold();
        m_defaultItalic = defaultFont.italic();
        m_defaultUnderline = defaultFont.underline();
        m_defaultStrike = defaultFont.strikeOut();
        // Registered first so that the default family gets index 0, which \deff0 and the initial
        // m_current rely on.
        fontIndex(m_defaultFamily);
    }

    std::string write() {
        // The tables come first in the file but are only known after the body, so the body is built apart.
        std::string body;
        // A bold Hi and then a plain x, both in 12-point default font, give \pard\b Hi\par and
        // \pard\b0 x\par. \pard resets paragraph formatting only, so character formatting, and
        // m_current with it, runs on from one paragraph to the next.
        for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next()) {
            writeBlock(body, block);
            body += "\\par\n"; // ends every paragraph, the last one too, as word processors do
        }

        std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1";
        out += "{\\fonttbl";
        for (std::size_t i = 0; i < m_fonts.size(); ++i) {
            out += "{\\f" + std::to_string(i) + "\\fnil\\fcharset0 ";
            // writeBlock() leaves m_needDelimiter false, so no extra space gets in front of the
            // name.
            appendText(out, fontTableName(m_fonts[i]));
            out += ";}";
        }
        out += "}\n";
        if (!m_colors.empty()) {
            // The lone semicolon is the empty entry 0; m_colors[0] becomes entry 1.
            out += "{\\colortbl;";
            for (const QColor& color : m_colors) {
                out += "\\red" + std::to_string(color.red()) + "\\green" + std::to_string(color.green()) + "\\blue" +
                       std::to_string(color.blue()) + ";";
            }
            out += "}\n";
        }
        out += "{\\*\\generator s3app;}\n";
        out += body;
        out += "}\n";
        return out;
    }

private:
    void writeBlock(std::string& body, const QTextBlock& block) {
        // Clears the alignment of the paragraph before, which would otherwise carry over. Left is
        // the reset state and needs no word of its own.
        body += "\\pard";
        const Qt::Alignment alignment = block.blockFormat().alignment() & Qt::AlignHorizontal_Mask;
        if (alignment & Qt::AlignHCenter) {
            body += "\\qc";
        } else if (alignment & Qt::AlignJustify) {
            body += "\\qj";
        } else if (alignment & (Qt::AlignRight | Qt::AlignTrailing)) {
            body += "\\qr";
        }
        m_needDelimiter = true;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) {
                continue;
            }
            const CharProps props = resolve(fragment.charFormat());
            writePropsChange(body, props);
            // One space ends the last control word and is not part of the text; a second one would
            // show.
            if (m_needDelimiter) {
                body += ' ';
                m_needDelimiter = false;
            }
            appendText(body, fragment.text());
        }
        // Still set here when, for example, the block is empty or ends in a tab or line break.
        if (m_needDelimiter) {
            body += ' ';
            m_needDelimiter = false;
        }
    }

    // A property set on the fragment wins, even when it switches something off; otherwise the
    // document's default font decides. The font and colour are added to the tables on the way, so
    // the tables are complete only after the last fragment.
    CharProps resolve(const QTextCharFormat& format) {
        CharProps props;
        props.bold =
            format.hasProperty(QTextFormat::FontWeight) ? format.fontWeight() >= QFont::DemiBold : m_defaultBold;
        props.italic = format.hasProperty(QTextFormat::FontItalic) ? format.fontItalic() : m_defaultItalic;
        props.underline =
            format.hasProperty(QTextFormat::TextUnderlineStyle) || format.hasProperty(QTextFormat::FontUnderline)
                ? format.fontUnderline()
                : m_defaultUnderline;
        props.strike = format.hasProperty(QTextFormat::FontStrikeOut) ? format.fontStrikeOut() : m_defaultStrike;
        const double pointSize = format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0
                                     ? format.fontPointSize()
                                     : m_defaultPointSize;
        // RTF counts sizes in half points: 10.25 points give 20.5, rounded to 21. The lower bound
        // keeps tiny sizes from becoming 0.
        props.halfPoints = std::max(1, static_cast<int>(std::lround(pointSize * 2.0)));

        QString family;
        // Only the first name of the family list is kept. The single-family property is consulted
        // when the list gives no name.
        if (format.hasProperty(QTextFormat::FontFamilies)) {
            const QStringList families = format.fontFamilies().toStringList();
            if (!families.isEmpty()) {
                family = families.first();
            }
        }
        if (family.isEmpty() && format.hasProperty(QTextFormat::FontFamily)) {
            family = format.stringProperty(QTextFormat::FontFamily);
        }
        props.font = fontIndex(family.isEmpty() ? m_defaultFamily : family);

        if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().style() != Qt::NoBrush) {
            props.color = colorIndex(format.foreground().color());
        }
        return props;
    }

    // Returns the family's position in m_fonts, adding it at first use. Entries are never removed
    // or moved, so an index already written into the body stays right. Names that differ in case
    // are separate entries.
    int fontIndex(const QString& family) {
        for (std::size_t i = 0; i < m_fonts.size(); ++i) {
            if (m_fonts[i] == family) {
                return static_cast<int>(i);
            }
        }
        m_fonts.push_back(family);
        return static_cast<int>(m_fonts.size() - 1);
    }

    // Index 0 of the colour table is the reader's automatic colour, so used colours count from 1.
    int colorIndex(const QColor& color) {
        // A colour given in another model, such as HSV, is compared and written by its red, green
        // and blue; alpha plays no part.
        const QColor rgb = color.toRgb();
        for (std::size_t i = 0; i < m_colors.size(); ++i) {
            if (m_colors[i].rgb() == rgb.rgb()) {
                return static_cast<int>(i + 1);
            }
        }
        m_colors.push_back(rgb);
        return static_cast<int>(m_colors.size());
    }

    // A semicolon would end the table entry early.
    static QString fontTableName(const QString& family) {
        QString name = family;
        name.remove(QLatin1Char(';'));
        return name;
    }

    // The flag keeps the next character out of the word: \fs24 followed by the text 7 would
    // otherwise read as \fs247.
    void controlWord(std::string& out, const char* word, int parameter) {
        out += '\\';
        out += word;
        out += std::to_string(parameter);
        m_needDelimiter = true;
    }

    void controlWord(std::string& out, const char* word) {
        out += '\\';
        out += word;
        m_needDelimiter = true;
    }

    // The body opens no groups that would restore a property at their end, so whatever was
    // switched on needs its own word to go off, such as \b0 or \cf0.
    void writePropsChange(std::string& out, const CharProps& props) {
        if (props.font != m_current.font) {
            controlWord(out, "f", props.font);
        }
        if (props.halfPoints != m_current.halfPoints) {
            controlWord(out, "fs", props.halfPoints);
        }
        if (props.bold != m_current.bold) {
            controlWord(out, props.bold ? "b" : "b0");
        }
        if (props.italic != m_current.italic) {
            controlWord(out, props.italic ? "i" : "i0");
        }
        if (props.underline != m_current.underline) {
            controlWord(out, props.underline ? "ul" : "ulnone");
        }
        if (props.strike != m_current.strike) {
            controlWord(out, props.strike ? "strike" : "strike0");
        }
        if (props.color != m_current.color) {
            controlWord(out, "cf", props.color);
        }
        m_current = props;
    }

    // Old readers that ignore \u show this byte instead: the base letter of an accented Latin letter, else '?'.
    static char fallbackFor(char16_t unit) {
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            return '?';
        }
        // U+00E9 decomposes into e and a combining accent and gives e; the euro sign has no
        // decomposition and gives the question mark.
        const QString decomposed = QString(QChar(unit)).normalized(QString::NormalizationForm_D);
        if (!decomposed.isEmpty()) {
            const char16_t base = decomposed.at(0).unicode();
            if ((base >= u'a' && base <= u'z') || (base >= u'A' && base <= u'Z')) {
                return static_cast<char>(base);
            }
        }
        return '?';
    }

    void appendText(std::string& out, const QString& text) {
        for (const QChar ch : text) {
            const char16_t unit = ch.unicode();
            if (m_needDelimiter) {
                out += ' ';
                m_needDelimiter = false;
            }
            switch (unit) {
            case u'\\':
                out += "\\\\";
                continue;
            case u'{':
                out += "\\{";
                continue;
            case u'}':
                out += "\\}";
                continue;
            case u'\t':
                controlWord(out, "tab");
                continue;
            case 0x2028:
                controlWord(out, "line");
                continue;
            case 0x00A0:
                out += "\\~";
                continue;
            case 0x00AD:
                out += "\\-";
                continue;
            case 0x2011:
                out += "\\_";
                continue;
            case 0xFFFC: // an embedded object (image) has no RTF form here
                continue;
            default:
                break;
            }
            // Tab was handled above; the other control characters are dropped.
            if (unit < 0x20) {
                continue;
            }
            if (unit < 0x80) {
                out += static_cast<char>(unit);
                continue;
            }
            // \u takes a signed 16-bit value: units above 32767 are written as their negative complement.
            const int value = unit > 0x7FFF ? static_cast<int>(unit) - 0x10000 : static_cast<int>(unit);
            out += "\\u" + std::to_string(value);
            out += fallbackFor(unit);
        }
    }

    const QTextDocument& m_document;
    QString m_defaultFamily;
    double m_defaultPointSize = 12.0;
    bool m_defaultBold = false;
    bool m_defaultItalic = false;
    bool m_defaultUnderline = false;
    bool m_defaultStrike = false;
    std::vector<QString> m_fonts;
    std::vector<QColor> m_colors;
    // The properties in force at the end of the body written so far.
    CharProps m_current;
    // True while the output ends in a control word that following text could run into.
    bool m_needDelimiter = false;
};

} // namespace

std::string writeRtf(const QTextDocument& document) {
    Writer writer(document);
    return writer.write();
}
