/*
 * Turns RTF bytes into the content of a QTextDocument. run() pulls tokens one at a time and take()
 * hands them to handlers, which change the current group's state, fill the font and colour tables
 * or add text. Text passes through two buffers: m_bytes holds code-page bytes until flushBytes()
 * decodes them, and m_runText holds characters of one format until flushRun() inserts them at the
 * cursor. Bytes must therefore be flushed before the format, the group or the order of the text
 * changes. Opening a group copies its parent's state and closing it drops the copy, so formatting
 * ends with its group.
 */
#include "rtf/RtfReader.h"

#include "rtf/CodePage.h"
#include "rtf/RtfTokenizer.h"

#include <QColor>
#include <QFont>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Groups nested deeper than this are flattened into the deepest kept group.
constexpr std::size_t MaxGroupDepth = 256;

// What the content of a group is for: Text reaches the document, the two tables collect entries,
// and Skip discards. Nested groups inherit the value, so a group inside a skipped one is skipped
// too unless a word in it sets another destination.
enum class Destination { Text, Skip, FontTable, ColorTable };

// Equality decides where a run ends: prepareRun() compares the properties of the buffered text
// with the current ones. A new property must be a member here for that comparison to see it, and
// charFormat() must translate it for Qt.
struct CharProps {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int halfPoints = 24; // RTF's default size is 12 pt
    int font = -1;       // -1: the document's default font (\deff)
    int color = 0;       // 0: automatic
    bool operator==(const CharProps&) const = default;
};

// What a closing brace undoes. The code page and the font and colour tables belong to the Reader
// instead, since they outlast the group that sets them.
struct GroupState {
    CharProps chars;
    int alignment = 0; // 0: the paragraph's default
    int fallbackCount = 1;
    Destination destination = Destination::Text;
};

struct FontEntry {
    QString name;
    int codePage = 0; // 0: the document's code page
};

// The meanings that control words reduce to; several spellings may share one, as \cell and
// \nestcell do. Each value is handled by exactly one of tableWord(), characterWord(),
// paragraphWord() and unicodeWord().
enum class Word {
    Ansi,
    Mac,
    Pc,
    Pca,
    AnsiCodePage,
    DefaultFont,
    FontTable,
    ColorTable,
    SkipDestination,
    Font,
    FontCharset,
    FontCodePage,
    Red,
    Green,
    Blue,
    Par,
    Section,
    Line,
    Tab,
    Cell,
    Row,
    Character,
    Unicode,
    FallbackCount,
    Bold,
    Italic,
    Underline,
    UnderlineNone,
    Strike,
    FontSize,
    ColorForeground,
    Plain,
    Pard,
    AlignLeft,
    AlignCenter,
    AlignRight,
    AlignJustify,
};

struct WordInfo {
    Word word;
    char16_t character = 0; // for Word::Character
};

// A known control word as read.
struct ControlWord {
    WordInfo info;
    bool hasParameter;
    int parameter;

    int parameterOr(int absent) const { return hasParameter ? parameter : absent; }
    // A toggle: \b and \b1 turn it on, \b0 off.
    bool on() const { return !hasParameter || parameter != 0; }
};

// Built on first use and only read afterwards. The keys are views of string literals, which last
// as long as the program; a key made from a temporary string would dangle.
const std::unordered_map<std::string_view, WordInfo>& wordTable() {
    static const std::unordered_map<std::string_view, WordInfo> table = [] {
        std::unordered_map<std::string_view, WordInfo> t = {
            {"ansi", {Word::Ansi}},
            {"mac", {Word::Mac}},
            {"pc", {Word::Pc}},
            {"pca", {Word::Pca}},
            {"ansicpg", {Word::AnsiCodePage}},
            {"deff", {Word::DefaultFont}},
            {"fonttbl", {Word::FontTable}},
            {"colortbl", {Word::ColorTable}},
            {"f", {Word::Font}},
            {"fcharset", {Word::FontCharset}},
            {"cpg", {Word::FontCodePage}},
            {"red", {Word::Red}},
            {"green", {Word::Green}},
            {"blue", {Word::Blue}},
            {"par", {Word::Par}},
            {"sect", {Word::Section}},
            {"line", {Word::Line}},
            {"tab", {Word::Tab}},
            {"cell", {Word::Cell}},
            {"nestcell", {Word::Cell}},
            {"row", {Word::Row}},
            {"nestrow", {Word::Row}},
            {"emdash", {Word::Character, 0x2014}},
            {"endash", {Word::Character, 0x2013}},
            {"emspace", {Word::Character, 0x2003}},
            {"enspace", {Word::Character, 0x2002}},
            {"qmspace", {Word::Character, 0x2005}},
            {"bullet", {Word::Character, 0x2022}},
            {"lquote", {Word::Character, 0x2018}},
            {"rquote", {Word::Character, 0x2019}},
            {"ldblquote", {Word::Character, 0x201C}},
            {"rdblquote", {Word::Character, 0x201D}},
            {"zwj", {Word::Character, 0x200D}},
            {"zwnj", {Word::Character, 0x200C}},
            {"ltrmark", {Word::Character, 0x200E}},
            {"rtlmark", {Word::Character, 0x200F}},
            {"u", {Word::Unicode}},
            {"uc", {Word::FallbackCount}},
            {"b", {Word::Bold}},
            {"i", {Word::Italic}},
            {"ul", {Word::Underline}},
            {"ulnone", {Word::UnderlineNone}},
            {"strike", {Word::Strike}},
            {"striked", {Word::Strike}},
            {"fs", {Word::FontSize}},
            {"cf", {Word::ColorForeground}},
            {"plain", {Word::Plain}},
            {"pard", {Word::Pard}},
            {"ql", {Word::AlignLeft}},
            {"qc", {Word::AlignCenter}},
            {"qr", {Word::AlignRight}},
            {"qj", {Word::AlignJustify}},
            {"qd", {Word::AlignJustify}},
        };
        // The underline styles all read as plain underline.
        for (const char* style :
             {"uld", "uldb", "ulw", "ulwave", "uldash", "uldashd", "uldashdd", "ulth", "ulhwave", "ululdbwave", "ulthd",
              "ulthdash", "ulldash", "ulthldash", "ulthdashd", "ulthdashdd"}) {
            t.emplace(style, WordInfo{Word::Underline});
        }
        // Destinations whose content is not part of the visible text.
        for (
            const char* skip :
            {"pict",         "object",       "objdata",   "info",      "stylesheet",  "header",    "headerl",
             "headerr",      "headerf",      "footer",    "footerl",   "footerr",     "footerf",   "footnote",
             "annotation",   "atnid",        "atnauthor", "atrfstart", "atrfend",     "listtable", "listoverridetable",
             "revtbl",       "rsidtbl",      "generator", "xmlnstbl",  "filetbl",     "themedata", "colorschememapping",
             "datastore",    "latentstyles", "pgdsctbl",  "fldinst",   "bkmkstart",   "bkmkend",   "xe",
             "tc",           "txe",          "template",  "docvar",    "userprops",   "ftnsep",    "ftnsepc",
             "ftncn",        "aftnsep",      "aftnsepc",  "aftncn",    "protusertbl", "mmathPr",   "wgrffmtfilter",
             "passwordhash", "listpicture",  "fchars",    "lchars",    "pnseclvl",    "pn",        "comment",
             "title",        "subject",      "author",    "operator",  "keywords",    "doccomm",   "company",
             "category",     "manager",      "hlinkbase", "blipuid",   "picprop",     "shp",       "shpinst",
             "nonshppict",   "shppict",      "defchp",    "defpap",    "panose",      "falt",      "fname",
             "sp",           "sn",           "sv",        "do",        "ud",          "printim",   "creatim",
             "revtim",       "buptim",       "private"}) {
            // emplace keeps an entry that is already there, so a word given a meaning above would
            // not become a skipped destination by being listed here.
            t.emplace(skip, WordInfo{Word::SkipDestination});
        }
        return t;
    }();
    return table;
}

class Reader {
public:
    Reader(QTextDocument& document, std::string_view input) : m_document(document), m_tokens(input) {}

    // The base state pushed here lies below the outermost group, so state() has something to
    // return even for input without braces or with a stray closing one. Reading stops at the
    // outermost closing brace or at the end of the input, and finish() covers both. A Reader
    // serves one run, as nothing here resets its tables and flags.
    void run() {
        m_document.clear();
        m_cursor = QTextCursor(&m_document);
        m_cursor.beginEditBlock();
        m_stack.push_back(GroupState{});
        while (!m_ended) {
            const TRtfToken token = m_tokens.next();
            if (token.kind == TRtfToken::Kind::End) {
                break;
            }
            take(token);
        }
        finish();
    }

private:
    // The reference points into m_stack, so it must not be kept across openGroup() or
    // closeGroup(), which can move or remove the element.
    GroupState& state() { return m_stack.back(); }

    // Flattened groups share one state, so the end of a destination begun inside them is tracked apart:
    // only the outermost such destination is remembered, and everything nested in it is skipped anyway.
    void setDestination(Destination destination) {
        if (m_overflowDepth > 0 && m_overflowDestinationDepth == 0 && destination != state().destination) {
            m_overflowDestinationDepth = m_overflowDepth;
            m_overflowDestinationBefore = state().destination;
        }
        state().destination = destination;
    }

    void openGroup() {
        // The base state takes one place, so 256 groups get a state of their own and the 257th is
        // the first to be flattened. From there only the counter grows, and the state is saved
        // because flattened groups change it directly.
        if (m_stack.size() > MaxGroupDepth) {
            if (m_overflowDepth == 0) {
                m_overflowSaved = state();
            }
            ++m_overflowDepth;
            return;
        }
        m_stack.push_back(state());
    }

    void closeGroup() {
        if (m_overflowDepth > 0) {
            // The group that began the remembered destination is closing, so the earlier
            // destination returns. The test has to precede the decrement, since both depths still
            // count this group.
            if (m_overflowDestinationDepth == m_overflowDepth) {
                state().destination = m_overflowDestinationBefore;
                m_overflowDestinationDepth = 0;
            }
            --m_overflowDepth;
            // Formatting comes back only when the last flattened group closes; until then a change
            // made in one of them carries over to the others.
            if (m_overflowDepth == 0) {
                state() = m_overflowSaved;
            }
            return;
        }
        // Stores an entry that lacks its semicolon. After a complete one commitFont() does
        // nothing, because m_definingFont is already -1.
        if (state().destination == Destination::FontTable) {
            commitFont();
        } else if (state().destination == Destination::ColorTable && m_colorDefined) {
            commitColor(); // the last entry may lack its semicolon
        }
        // This is the outermost group. Its alignment would vanish with the pop below, and finish()
        // may still need it for the last paragraph.
        if (m_stack.size() == 2) {
            m_finalAlignment = state().alignment;
        }
        if (m_stack.size() > 1) {
            m_stack.pop_back();
        }
        // Closing the outermost group ends the document; whatever follows it is not part of it.
        if (m_stack.size() <= 1) {
            m_ended = true;
        }
    }

    void take(const TRtfToken& token) {
        switch (token.kind) {
        case TRtfToken::Kind::GroupOpen:
            m_fallbackToSkip = 0;
            flushBytes();
            openGroup();
            break;
        case TRtfToken::Kind::GroupClose:
            m_fallbackToSkip = 0;
            flushBytes();
            closeGroup();
            break;
        case TRtfToken::Kind::ControlWord:
            controlWord(token.text, token.hasParameter, token.parameter);
            break;
        case TRtfToken::Kind::ControlSymbol:
            controlSymbol(token.symbol);
            break;
        case TRtfToken::Kind::HexByte:
            hexByte(token.symbol);
            break;
        case TRtfToken::Kind::Text:
            for (const char c : token.text) {
                textByte(c);
            }
            break;
        case TRtfToken::Kind::BinaryData: // pictures and the like: nothing to show
        case TRtfToken::Kind::End:
            break;
        }
    }

    // True when this token stands for one of the fallback characters after \u and must be dropped.
    bool consumeFallback() {
        if (m_fallbackToSkip > 0) {
            --m_fallbackToSkip;
            return true;
        }
        return false;
    }

    void controlSymbol(char symbol) {
        // The symbol ends a sequence of code-page bytes, and its own character has to come after
        // theirs.
        flushBytes();
        if (consumeFallback()) {
            return;
        }
        switch (symbol) {
        case '\\':
        case '{':
        case '}':
            emitText(QString(QLatin1Char(symbol)));
            break;
        case '~':
            emitVisible(QChar(0x00A0));
            break;
        case '-':
            emitVisible(QChar(0x00AD));
            break;
        case '_':
            emitVisible(QChar(0x2011));
            break;
        // Marks a destination that a reader may ignore if it does not know it. Skipping starts at
        // once; a following \fonttbl or \colortbl replaces it, while an unknown word leaves the
        // group skipped.
        case '*':
            setDestination(Destination::Skip);
            break;
        case '\r':
        case '\n':
            paragraph();
            break;
        default:
            break;
        }
    }

    // Every control word, known or not (\bin too, whose data the tokenizer passes over), stands for one of
    // the fallback characters after \u.
    void controlWord(std::string_view name, bool hasParameter, int parameter) {
        flushBytes();
        const auto& table = wordTable();
        const auto it = table.find(name);
        // consumeFallback() is asked first so that an unknown word uses up its place too. With the
        // tests swapped, a later character of the real text would be dropped in its stead.
        if (consumeFallback() || it == table.end()) {
            return;
        }
        const ControlWord word{it->second, hasParameter, parameter};
        // The first handler that knows the word ends the chain. unicodeWord() comes last, so it
        // has no result to give.
        if (!tableWord(word) && !characterWord(word) && !paragraphWord(word)) {
            unicodeWord(word);
        }
    }

    // The document's code page, its destinations and the font and colour tables. False for other words.
    bool tableWord(const ControlWord& word) {
        const Destination destination = state().destination;
        switch (word.info.word) {
        case Word::Ansi:
            m_codePage = 1252;
            return true;
        case Word::Mac:
            m_codePage = 10000;
            return true;
        case Word::Pc:
            m_codePage = 437;
            return true;
        case Word::Pca:
            m_codePage = 850;
            return true;
        case Word::AnsiCodePage:
            // A missing, zero or negative number leaves the page that an earlier word such as
            // \ansi chose.
            if (word.hasParameter && word.parameter > 0) {
                m_codePage = word.parameter;
            }
            return true;
        case Word::DefaultFont:
            if (word.hasParameter) {
                m_defaultFont = word.parameter;
            }
            return true;
        case Word::FontTable:
            setDestination(Destination::FontTable);
            // No entry is open until an \f gives its number, and commitFont() stores nothing
            // before that.
            m_definingFont = -1;
            return true;
        case Word::ColorTable:
            setDestination(Destination::ColorTable);
            return true;
        case Word::SkipDestination:
            setDestination(Destination::Skip);
            return true;
        case Word::FontCharset:
            if (destination == Destination::FontTable && word.hasParameter) {
                // A charset without a page of its own gives 0, which addByte() and codePageOf()
                // read as the document's page. When an entry has both \fcharset and \cpg, the
                // later one counts.
                m_definingCodePage = codePageForCharset(word.parameter);
            }
            return true;
        case Word::FontCodePage:
            if (destination == Destination::FontTable && word.hasParameter && word.parameter > 0) {
                m_definingCodePage = word.parameter;
            }
            return true;
        case Word::Red:
        case Word::Green:
        case Word::Blue:
            if (destination == Destination::ColorTable) {
                // QColor accepts components from 0 to 255; beyond them the colour would be invalid
                // and charFormat() would leave it out.
                const int component = std::clamp(word.parameterOr(0), 0, 255);
                if (word.info.word == Word::Red) {
                    m_red = component;
                } else if (word.info.word == Word::Green) {
                    m_green = component;
                } else {
                    m_blue = component;
                }
                // Set by \red0 too, which is how explicit black differs from an entry without
                // components.
                m_colorDefined = true;
            }
            return true;
        default:
            return false;
        }
    }

    // The character formatting of the current group. False for other words.
    bool characterWord(const ControlWord& word) {
        GroupState& s = state();
        switch (word.info.word) {
        case Word::Font:
            // In the font table, \f begins the next entry.
            if (s.destination == Destination::FontTable) {
                // The entry before may lack its semicolon. Storing it now keeps its name from
                // running into the next one.
                commitFont();
                m_definingFont = word.parameterOr(0);
                m_definingName.clear();
                m_definingCodePage = 0;
            } else if (s.destination == Destination::Text && word.hasParameter) {
                // Only the number is kept. addByte() looks up the font's code page when bytes
                // arrive, and charFormat() its name when the run is inserted.
                s.chars.font = word.parameter;
            }
            return true;
        case Word::Bold:
            s.chars.bold = word.on();
            return true;
        case Word::Italic:
            s.chars.italic = word.on();
            return true;
        case Word::Underline:
            s.chars.underline = word.on();
            return true;
        case Word::UnderlineNone:
            s.chars.underline = false;
            return true;
        case Word::Strike:
            s.chars.strike = word.on();
            return true;
        case Word::FontSize:
            // The number counts half-points, so \fs25 is 12.5 pt. The clamp allows 1 to 1638 pt,
            // and a missing, zero or negative number gives the default of 12 pt.
            s.chars.halfPoints = word.hasParameter && word.parameter > 0 ? std::clamp(word.parameter, 2, 3276) : 24;
            return true;
        case Word::ColorForeground:
            // A negative index becomes the automatic colour. One beyond the table is kept and
            // dealt with in charFormat().
            s.chars.color = word.hasParameter ? std::max(0, word.parameter) : 0;
            return true;
        case Word::Plain:
            // Alignment and the fallback count are not part of CharProps, so they survive \plain.
            s.chars = CharProps{};
            return true;
        default:
            return false;
        }
    }

    // Paragraph and section ends, breaks inside them and paragraph formatting. False for other words.
    bool paragraphWord(const ControlWord& word) {
        GroupState& s = state();
        switch (word.info.word) {
        case Word::Par:
        case Word::Row:
            // In a skipped group or a table definition a paragraph end must not break the
            // document's text.
            if (s.destination == Destination::Text) {
                paragraph();
            }
            return true;
        case Word::Section:
            // A section ends its last paragraph too, but writers put it after that paragraph's \par.
            if (s.destination == Destination::Text && !m_paragraphPending) {
                paragraph();
            }
            return true;
        case Word::Line:
            // A line separator starts a new line within the same block, so both lines share one
            // alignment.
            emitVisible(QChar(QChar::LineSeparator));
            return true;
        // Tables are not rebuilt. Each cell ends in a tab and \row ends the paragraph, so a row of
        // "a" and "b" reads as a, tab, b, tab.
        case Word::Tab:
        case Word::Cell:
            emitVisible(QChar(u'\t'));
            return true;
        // Alignment is the one paragraph property kept here, so it is all there is to reset;
        // character formatting goes on unchanged.
        case Word::Pard:
            s.alignment = 0;
            return true;
        case Word::AlignLeft:
            s.alignment = Qt::AlignLeft;
            return true;
        case Word::AlignCenter:
            s.alignment = Qt::AlignHCenter;
            return true;
        case Word::AlignRight:
            s.alignment = Qt::AlignRight;
            return true;
        case Word::AlignJustify:
            s.alignment = Qt::AlignJustify;
            return true;
        default:
            return false;
        }
    }

    // Characters named by a word or given by their UTF-16 unit, and the fallback count that follows \u.
    void unicodeWord(const ControlWord& word) {
        switch (word.info.word) {
        case Word::Character:
            emitText(QString(QChar(word.info.character)));
            break;
        case Word::Unicode:
            if (word.hasParameter) {
                // \u carries a signed 16-bit value; negative values stand for units above 32767.
                const int unit = word.parameter < 0 ? word.parameter + 0x10000 : word.parameter;
                // Control characters other than the tab have no place in the editor's text.
                if (unit >= 0 && unit <= 0xFFFF && (unit >= 0x20 || unit == '\t')) {
                    emitText(QString(QChar(static_cast<char16_t>(unit))));
                }
                m_fallbackToSkip = state().fallbackCount;
            }
            break;
        case Word::FallbackCount:
            state().fallbackCount = std::clamp(word.parameterOr(1), 0, 16);
            break;
        default:
            break;
        }
    }

    void textByte(char c) {
        // Asked before the destination is looked at, so the count also runs down in groups whose
        // text is discarded.
        if (consumeFallback()) {
            return;
        }
        const auto byte = static_cast<std::uint8_t>(c);
        switch (state().destination) {
        case Destination::Skip:
            return;
        case Destination::ColorTable:
            // Components arrive as control words, so only the semicolon matters here. In
            // \colortbl;\red255\green0\blue0; the first one stores the automatic colour as number
            // 0 and the second stores red as number 1.
            if (c == ';') {
                commitColor();
            }
            return;
        case Destination::FontTable:
            if (c == ';') {
                // Bytes still waiting are the end of this name and must be decoded before
                // commitFont() takes it.
                flushBytes();
                commitFont();
            } else if (byte >= 0x80 || !m_bytes.empty()) {
                addByte(c);
            } else if (byte >= 0x20) {
                m_definingName += QLatin1Char(c);
            }
            return;
        case Destination::Text:
            // Tested ahead of the ranges below, which would drop a tab along with the other
            // control bytes.
            if (c == '\t') {
                flushBytes();
                emitVisible(QChar(u'\t'));
            } else if (byte >= 0x80 || (!m_bytes.empty() && byte >= 0x20)) {
                // ASCII bytes right after code-page bytes join them: they may be trail bytes of a double-byte
                // character, and every supported code page reads ASCII as itself.
                addByte(c);
            } else if (byte >= 0x20) {
                // Has to precede the append; otherwise this character would join a run that has
                // other properties.
                prepareRun();
                m_runText += QLatin1Char(c);
            }
            return;
        }
    }

    // An escaped byte is a piece of code-page text, not yet a character. In page 932, \'82\'a0 is
    // a single character, so both bytes must gather in m_bytes before either is decoded.
    void hexByte(char byte) {
        if (consumeFallback()) {
            return;
        }
        const Destination destination = state().destination;
        if (destination == Destination::Text || destination == Destination::FontTable) {
            addByte(byte);
        }
    }

    void addByte(char byte) {
        // The first byte fixes the target and the code page for the whole sequence. Later bytes
        // can rely on that because control words, symbols and braces flush before they change the
        // font or the group.
        if (m_bytes.empty()) {
            if (state().destination == Destination::FontTable) {
                m_bytesToFontName = true;
                m_bytesCodePage = m_definingCodePage != 0 ? m_definingCodePage : m_codePage;
            } else {
                m_bytesToFontName = false;
                // Called while m_bytes is still empty, because it may flush the run before; a byte
                // added earlier would be decoded into that old run.
                prepareRun();
                m_bytesCodePage = codePageOf(state().chars.font);
            }
        }
        m_bytes += byte;
    }

    // Called wherever a byte sequence cannot go on. The text goes where the first byte decided,
    // whatever the destination is by now.
    void flushBytes() {
        if (m_bytes.empty()) {
            return;
        }
        const QString text = decodeCodePage(m_bytesCodePage, m_bytes);
        m_bytes.clear();
        if (m_bytesToFontName) {
            m_definingName += text;
        } else {
            m_runText += text;
        }
    }

    // Text from an escape or a control word, in whichever destination is current.
    void emitText(const QString& text) {
        switch (state().destination) {
        case Destination::Text:
            prepareRun();
            m_runText += text;
            break;
        case Destination::FontTable:
            m_definingName += text;
            break;
        default:
            break;
        }
    }

    // Characters that belong only in the document body (tabs, line breaks, special spaces).
    void emitVisible(QChar ch) {
        if (state().destination == Destination::Text) {
            prepareRun();
            m_runText += ch;
        }
    }

    // Must come before anything is added to the document's run. It opens the block that an earlier
    // \par left pending, and inserts the buffered run if its format differs from the current one.
    // Changes that cancel out before any text comes, as \b followed by \b0, do not split the run.
    void prepareRun() {
        if (m_paragraphPending) {
            startPendingParagraph();
        }
        if (!m_runText.isEmpty() && !(m_runProps == state().chars)) {
            flushRun();
        }
        m_runProps = state().chars;
    }

    void flushRun() {
        // Waiting bytes may be all the run has, so they are decoded before the test for an empty
        // run.
        flushBytes();
        if (m_runText.isEmpty()) {
            return;
        }
        // A surrogate without its partner, or a control character, is not text the
        // writer could keep; show it as a replacement character.
        replaceUnwritable(m_runText);
        // Uses m_runProps and not state(), because the current group may have other formatting by
        // now.
        m_cursor.insertText(m_runText, charFormat(m_runProps));
        m_runText.clear();
    }

    // Every paragraph ends with \par, the last one included, so a \par opens the next block only once
    // something follows it; a document that ends right after one has no trailing empty block.
    void paragraph() {
        // Two \par words in a row: the block after the first is opened here, so that the second
        // ends an empty paragraph of its own.
        if (m_paragraphPending) {
            startPendingParagraph();
        }
        flushRun();
        // The alignment in force at the \par covers the whole paragraph, wherever in it the word
        // stood. The pending block must be open by now, or the paragraph before would be changed.
        applyBlockFormat();
        m_paragraphPending = true;
    }

    void startPendingParagraph() {
        m_paragraphPending = false;
        // The fresh block format keeps the last paragraph's alignment from carrying over; this
        // block gets its own when it ends.
        m_cursor.insertBlock(QTextBlockFormat(), charFormat(state().chars));
    }

    void applyBlockFormat() {
        QTextBlockFormat format;
        // With 0 the alignment is left unset and Qt's default applies, whereas \ql sets left
        // explicitly.
        if (state().alignment != 0) {
            format.setAlignment(static_cast<Qt::Alignment>(state().alignment));
        }
        m_cursor.setBlockFormat(format);
    }

    void finish() {
        flushRun();
        // A last paragraph without its \par: after the outermost group has closed, it takes the properties
        // it had inside it. One with its \par already has its format.
        if (!m_paragraphPending) {
            // Only the base state is left once the outermost group has closed. If the input broke
            // off earlier, the innermost open group is still current and its own alignment
            // applies.
            if (m_ended) {
                state().alignment = m_finalAlignment;
            }
            applyBlockFormat();
        }
        // Closes the edit block begun in run(), which makes all the insertions one edit.
        m_cursor.endEditBlock();
    }

    void commitFont() {
        // True after a semicolon has stored the entry, and before the first \f.
        if (m_definingFont < 0) {
            return;
        }
        FontEntry entry;
        entry.name = m_definingName.trimmed();
        entry.codePage = m_definingCodePage;
        // A number defined twice keeps its later entry.
        m_fonts[m_definingFont] = entry;
        m_definingFont = -1;
        m_definingName.clear();
        m_definingCodePage = 0;
    }

    // The place in m_colors is the number that \cf uses, so an entry without components must be
    // stored as well to keep the later ones in step.
    void commitColor() {
        // An entry without components is the automatic colour.
        m_colors.push_back(m_colorDefined ? QColor(m_red, m_green, m_blue) : QColor());
        // A component left out of the next entry then counts as 0, so \green128; alone means 0,
        // 128, 0.
        m_red = m_green = m_blue = 0;
        m_colorDefined = false;
    }

    // A negative number stands for the \deff font. The result is nullptr when the table lacks the
    // number; callers then do without a name and use the document's code page.
    const FontEntry* fontOf(int font) const {
        const auto it = m_fonts.find(font >= 0 ? font : m_defaultFont);
        return it == m_fonts.end() ? nullptr : &it->second;
    }

    int codePageOf(int font) const {
        const FontEntry* entry = fontOf(font);
        return entry != nullptr && entry->codePage != 0 ? entry->codePage : m_codePage;
    }

    QTextCharFormat charFormat(const CharProps& props) const {
        QTextCharFormat format;
        format.setFontWeight(props.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(props.italic);
        format.setFontUnderline(props.underline);
        format.setFontStrikeOut(props.strike);
        format.setFontPointSize(props.halfPoints / 2.0);
        // Without a known name the family stays unset, and the document's default font shows.
        if (const FontEntry* entry = fontOf(props.font); entry != nullptr && !entry->name.isEmpty()) {
            format.setFontFamilies(QStringList{entry->name});
        }
        // Number 0 is automatic even if the table gives it components. An index past the end, or
        // an entry stored without components, also leaves the foreground unset.
        if (props.color > 0 && static_cast<std::size_t>(props.color) < m_colors.size() &&
            m_colors[static_cast<std::size_t>(props.color)].isValid()) {
            format.setForeground(m_colors[static_cast<std::size_t>(props.color)]);
        }
        return format;
    }

    QTextDocument& m_document;
    TRtfTokenizer m_tokens;
    bool m_ended = false;
    QTextCursor m_cursor;

    std::vector<GroupState> m_stack;
    // Flattened groups now open; 0 while each open group has a state of its own.
    int m_overflowDepth = 0;
    GroupState m_overflowSaved;
    // The value of m_overflowDepth at which the remembered destination began; 0 when there is
    // none.
    int m_overflowDestinationDepth = 0;
    Destination m_overflowDestinationBefore = Destination::Text;
    int m_finalAlignment = 0;
    // A \par has been read and its block formatted, but the next block is not open yet. m_runText
    // is empty as long as this holds.
    bool m_paragraphPending = false;

    int m_codePage = 1252;
    int m_defaultFont = 0;
    std::map<int, FontEntry> m_fonts;
    int m_definingFont = -1;
    QString m_definingName;
    int m_definingCodePage = 0;

    std::vector<QColor> m_colors;
    int m_red = 0;
    int m_green = 0;
    int m_blue = 0;
    bool m_colorDefined = false;

    int m_fallbackToSkip = 0;
    // Bytes not yet decoded. The two members after it have a meaning only while it is not empty.
    std::string m_bytes;
    int m_bytesCodePage = 1252;
    bool m_bytesToFontName = false;

    QString m_runText;
    // The format of the text in m_runText; without meaning while that is empty.
    CharProps m_runProps;
};

} // namespace

void readRtfInto(QTextDocument& document, std::string_view bytes) {
    Reader reader(document, bytes);
    reader.run();
}
