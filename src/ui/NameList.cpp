/*
 * Keeps a list's names in one byte string, where a row runs from the previous row's end offset to
 * its own, and keeps packed facts and ETag bytes under the same scheme. Inserting or removing
 * inside the list therefore has to move the offsets of the rows behind the change, in both sets.
 * The facts may cover fewer rows than the names, but those they cover are a run from row 0. Reads
 * build strings from these blocks on demand, and changes are bracketed by the begin and end calls
 * that Qt views rely on.
 */
#include "ui/NameList.h"

#include "storage/SigningV4.h"
#include "ui/ObjectFactsText.h"

#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

namespace {

// Upper-case digits are refused: unpackedETag writes its digits through lowerHex, so "AB" would
// not come back as it was given.
int lowerHexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// How etag is kept: its MD5 part as 16 bytes when it starts with one (hex), else as it is.
std::string packedETag(const std::string& etag, bool& hex) {
    // Only the first 32 characters are tested, so an MD5 followed by "-5" still packs, its 34
    // characters becoming 18 bytes. A leading quote makes the whole ETag stay as text.
    hex =
        etag.size() >= 32 && std::all_of(etag.begin(), etag.begin() + 32, [](char c) { return lowerHexDigit(c) >= 0; });
    if (!hex)
        return etag;
    std::string packed;
    packed.reserve(16 + etag.size() - 32);
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    for (std::size_t i = 0; i < 32; i += 2)
        packed.push_back(static_cast<char>(lowerHexDigit(etag[i]) * 16 + lowerHexDigit(etag[i + 1])));
    packed.append(etag, 32);
    return packed;
}

std::string unpackedETag(std::string_view packed, bool hex) {
    // The size test also keeps substr(16) from throwing on a shorter string.
    if (!hex || packed.size() < 16)
        return std::string(packed);
    return lowerHex(packed.substr(0, 16)) + std::string(packed.substr(16));
}

} // namespace

TNameListModel::TNameListModel(QObject* parent) : QAbstractListModel(parent) {}

int TNameListModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no rows below a valid parent. The cast fits because insert caps the row
    // count at the largest int.
    return parent.isValid() ? 0 : static_cast<int>(m_ends.size());
}

QVariant TNameListModel::data(const QModelIndex& index, int role) const {
    // name() does not check its row, so the range has to be tested here.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::ToolTipRole) {
        const std::optional<TObjectFacts> known = facts(index.row());
        if (!known)
            return {};
        // As rich text with every line escaped: a key such as "<b>" would otherwise
        // make the tip guess at rich text of its own.
        QStringList lines;
        for (const std::string& line : factsTooltipLines(*known))
            lines.append(QString::fromStdString(line).toHtmlEscaped());
        return QStringLiteral("<p style='white-space:pre'>") + lines.join(QStringLiteral("<br>")) +
               QStringLiteral("</p>");
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    return name(index.row());
}

std::optional<TObjectFacts> TNameListModel::facts(int row) const {
    // A row may lie past the end of m_facts, or have an entry without HasFacts that only holds its
    // place; both mean no facts.
    const auto at = static_cast<std::size_t>(row);
    if (row < 0 || at >= m_facts.size() || (m_facts[at].known & HasFacts) == 0)
        return std::nullopt;
    const TPackedFacts& packed = m_facts[at];
    TObjectFacts facts;
    facts.key = name(row).toStdString();
    // An absent size is packed as 0, so only the bit tells it from an object of 0 bytes. The same
    // goes for the time.
    if (packed.known & HasSize)
        facts.size = packed.size;
    if (packed.known & HasLastModified)
        facts.lastModified = packed.lastModified;
    // With ETag ends 16 and 34, row 1 takes the 18 bytes from 16 on.
    const std::size_t begin = etagBegin(at);
    facts.etag =
        unpackedETag(std::string_view(m_etags).substr(begin, packed.etagEnd - begin), (packed.known & HexETag) != 0);
    facts.storageClass = m_storageClasses[packed.storageClass];
    return facts;
}

// The table starts with the empty string, so an object without a class finds index 0. It grows to
// at most 256 entries, the last at index 255, which is as far as the one-byte index reaches.
std::uint8_t TNameListModel::storageClassIndex(const std::string& storageClass) {
    const auto found = std::find(m_storageClasses.begin(), m_storageClasses.end(), storageClass);
    if (found != m_storageClasses.end())
        return static_cast<std::uint8_t>(found - m_storageClasses.begin());
    // More kinds than any store has: the rest show none rather than grow without bound.
    if (m_storageClasses.size() > std::numeric_limits<std::uint8_t>::max())
        return 0;
    m_storageClasses.push_back(storageClass);
    return static_cast<std::uint8_t>(m_storageClasses.size() - 1);
}

// The row must exist. Bytes that are not valid UTF-8 are replaced in the conversion, so bytes() is
// the one to use where the exact key matters.
QString TNameListModel::name(int row) const {
    const auto at = static_cast<std::size_t>(row);
    const std::size_t begin = at == 0 ? 0 : m_ends[at - 1];
    return QString::fromUtf8(m_bytes.data() + begin, static_cast<qsizetype>(m_ends[at] - begin));
}

void TNameListModel::append(const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts) {
    insert(rowCount(), names, facts);
}

void TNameListModel::insert(int row, const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts) {
    // A view counts its rows in int.
    const std::size_t room = static_cast<std::size_t>(std::numeric_limits<int>::max()) - m_ends.size();
    const std::size_t count = std::min(names.size(), room);
    if (count == 0)
        return;
    const auto at = static_cast<std::size_t>(std::clamp(row, 0, rowCount()));
    const std::size_t offset = at == 0 ? 0 : m_ends[at - 1];
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i)
        bytes += names[i].size();
    // Qt takes the last row inclusively: 3 names at row 5 are rows 5 to 7. The call has to come
    // before the data changes, and endInsertRows after the facts are in place too.
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + count) - 1);
    if (at == m_ends.size()) {
        // The common case, a later page's keys: no row after them moves.
        for (std::size_t i = 0; i < count; ++i) {
            m_bytes += names[i];
            m_ends.push_back(m_bytes.size());
        }
    } else {
        // The new names are gathered first so that the bytes behind them move once, not once per
        // name. With ends 3 and 8, inserting "ab" at row 1 gives the new end 5 and moves 8 to 10,
        // so the ends become 3, 5, 10.
        std::string inserted;
        inserted.reserve(bytes);
        std::vector<std::size_t> ends;
        ends.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            inserted += names[i];
            ends.push_back(offset + inserted.size());
        }
        m_bytes.insert(offset, inserted);
        // Runs before the new ends go in, so that only the old rows are shifted; the new ends
        // already count from the start of the block.
        for (std::size_t i = at; i < m_ends.size(); ++i)
            m_ends[i] += bytes;
        m_ends.insert(m_ends.begin() + static_cast<std::ptrdiff_t>(at), ends.begin(), ends.end());
    }
    // Facts whose number differs from that of the names cannot be matched to rows and are ignored.
    const bool given = facts.size() == names.size();
    // Rows inserted among rows with facts need entries too, so that each entry stays with its row.
    if (given || at < m_facts.size()) {
        // The rows before without facts of their own get empty entries.
        if (m_facts.size() < at)
            m_facts.resize(at, TPackedFacts{0, 0, static_cast<std::uint32_t>(m_etags.size()), 0, 0});
        // Reads the entry before at, so the padding above must already be there. The padding
        // entries end at the current end of m_etags and so span no bytes.
        const std::size_t etagOffset = etagBegin(at);
        std::string etags;
        std::vector<TPackedFacts> rows(count);
        for (std::size_t i = 0; i < count; ++i) {
            TPackedFacts& packed = rows[i];
            if (given) {
                const TObjectFacts& entry = facts[i];
                bool hex = false;
                std::string etag = packedETag(entry.etag, hex);
                // Offsets are 32 bits: past 4 GiB of ETags (never met) a row keeps none.
                if (m_etags.size() + etags.size() + etag.size() > std::numeric_limits<std::uint32_t>::max()) {
                    etag.clear();
                    hex = false;
                }
                etags += etag;
                packed.size = entry.size.value_or(0);
                packed.lastModified = entry.lastModified.value_or(0);
                packed.storageClass = storageClassIndex(entry.storageClass);
                packed.known =
                    static_cast<std::uint8_t>(HasFacts | (entry.size ? HasSize : 0) |
                                              (entry.lastModified ? HasLastModified : 0) | (hex ? HexETag : 0));
            }
            // Set for rows without facts as well: their end equals the one before, which keeps the
            // ends ascending.
            packed.etagEnd = static_cast<std::uint32_t>(etagOffset + etags.size());
        }
        m_etags.insert(etagOffset, etags);
        // Only entries that stood here before the insertion move, so this too comes before the new
        // ones are inserted.
        for (std::size_t i = at; i < m_facts.size(); ++i)
            m_facts[i].etagEnd += static_cast<std::uint32_t>(etags.size());
        m_facts.insert(m_facts.begin() + static_cast<std::ptrdiff_t>(at), rows.begin(), rows.end());
    }
    endInsertRows();
}

void TNameListModel::clear() {
    if (m_ends.empty())
        return;
    beginResetModel();
    // Swapping with an empty temporary gives the memory back, where clear() may keep the capacity.
    std::string().swap(m_bytes);
    std::vector<std::size_t>().swap(m_ends);
    std::vector<TPackedFacts>().swap(m_facts);
    std::string().swap(m_etags);
    // Index 0 must stay the empty string, since it stands for no storage class.
    m_storageClasses.assign(1, std::string());
    endResetModel();
}

std::string TNameListModel::bytes(int row) const {
    const auto at = static_cast<std::size_t>(row);
    const std::size_t begin = at == 0 ? 0 : m_ends[at - 1];
    return m_bytes.substr(begin, m_ends[at] - begin);
}

// Asks gone about each row once, in order, while the model is still unchanged; the view it gets
// points into m_bytes, so gone must neither keep it nor change the model. The kept rows are built
// aside and swapped in, and when nothing goes, views get no reset.
void TNameListModel::removeIf(const std::function<bool(std::string_view)>& gone) {
    std::string bytes;
    std::vector<std::size_t> ends;
    // The facts of the rows kept go with them, their ETags packed anew.
    std::vector<TPackedFacts> facts;
    std::string etags;
    std::size_t begin = 0;
    for (std::size_t row = 0; row < m_ends.size(); ++row) {
        const std::string_view name(m_bytes.data() + begin, m_ends[row] - begin);
        // Moved on before the test, so that a dropped row's bytes are skipped as well.
        begin = m_ends[row];
        if (gone(name))
            continue;
        bytes.append(name);
        ends.push_back(bytes.size());
        if (row < m_facts.size()) {
            // The length comes from the old offsets, so it is taken before etagEnd is rewritten
            // for the new block. Dropping the middle of ends 16, 34, 50 leaves 16 and 32.
            const std::size_t etagStart = etagBegin(row);
            TPackedFacts kept = m_facts[row];
            etags.append(m_etags, etagStart, kept.etagEnd - etagStart);
            kept.etagEnd = static_cast<std::uint32_t>(etags.size());
            facts.push_back(kept);
        }
    }
    if (ends.size() == m_ends.size())
        return;
    // One reset rather than a removal per run of rows: a set of many keys may leave gaps everywhere.
    beginResetModel();
    m_bytes.swap(bytes);
    m_ends.swap(ends);
    m_facts.swap(facts);
    m_etags.swap(etags);
    endResetModel();
}

bool TNameListModel::removeName(const std::string& name) {
    std::size_t begin = 0;
    // The step sets begin from the current row's end before row advances, and continue runs it
    // too. Comparing lengths first spares most byte comparisons.
    for (std::size_t row = 0; row < m_ends.size(); begin = m_ends[row], ++row) {
        const std::size_t length = m_ends[row] - begin;
        if (length != name.size() || m_bytes.compare(begin, length, name) != 0)
            continue;
        beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
        m_bytes.erase(begin, length);
        m_ends.erase(m_ends.begin() + static_cast<std::ptrdiff_t>(row));
        // After the erase, index row is the following row, so the shift starts there.
        for (std::size_t later = row; later < m_ends.size(); ++later)
            m_ends[later] -= length;
        // The row's facts go with it, so that each later row keeps its own.
        if (row < m_facts.size()) {
            // Start and length are read before the entry is erased, as etagBegin and etagEnd would
            // then describe other rows.
            const std::size_t etagStart = etagBegin(row);
            const std::uint32_t etagLength = m_facts[row].etagEnd - static_cast<std::uint32_t>(etagStart);
            m_etags.erase(etagStart, etagLength);
            m_facts.erase(m_facts.begin() + static_cast<std::ptrdiff_t>(row));
            for (std::size_t later = row; later < m_facts.size(); ++later)
                m_facts[later].etagEnd -= etagLength;
        }
        endRemoveRows();
        return true;
    }
    return false;
}
