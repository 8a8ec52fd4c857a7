#include "ui/NameList.h"

#include "ui/ObjectFactsText.h"

#include <QStringList>

#include <algorithm>
#include <limits>

TNameListModel::TNameListModel(QObject* parent) : QAbstractListModel(parent) {}

int TNameListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_ends.size());
}

QVariant TNameListModel::data(const QModelIndex& index, int role) const {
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
    const auto at = static_cast<std::size_t>(row);
    if (row < 0 || at >= m_facts.size() || (m_facts[at].known & HasFacts) == 0)
        return std::nullopt;
    const TPackedFacts& packed = m_facts[at];
    TObjectFacts facts;
    facts.key = name(row).toStdString();
    if (packed.known & HasSize)
        facts.size = packed.size;
    if (packed.known & HasLastModified)
        facts.lastModified = packed.lastModified;
    const std::size_t begin = at == 0 ? 0 : m_facts[at - 1].etagEnd;
    facts.etag = m_etags.substr(begin, packed.etagEnd - begin);
    facts.storageClass = m_storageClasses[packed.storageClass];
    return facts;
}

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

QString TNameListModel::name(int row) const {
    const auto at = static_cast<std::size_t>(row);
    const std::size_t begin = at == 0 ? 0 : m_ends[at - 1];
    return QString::fromUtf8(m_bytes.data() + begin, static_cast<qsizetype>(m_ends[at] - begin));
}

void TNameListModel::append(const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts) {
    // A view counts its rows in int.
    const std::size_t room = static_cast<std::size_t>(std::numeric_limits<int>::max()) - m_ends.size();
    const std::size_t count = std::min(names.size(), room);
    if (count == 0)
        return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(count) - 1);
    for (std::size_t i = 0; i < count; ++i) {
        m_bytes += names[i];
        m_ends.push_back(m_bytes.size());
    }
    if (facts.size() == names.size()) {
        // The rows before without facts of their own get empty entries.
        m_facts.resize(static_cast<std::size_t>(first), TPackedFacts{0, 0, m_etags.size(), 0, 0});
        for (std::size_t i = 0; i < count; ++i) {
            const TObjectFacts& entry = facts[i];
            m_etags += entry.etag;
            TPackedFacts packed;
            packed.size = entry.size.value_or(0);
            packed.lastModified = entry.lastModified.value_or(0);
            packed.etagEnd = m_etags.size();
            packed.storageClass = storageClassIndex(entry.storageClass);
            packed.known = static_cast<std::uint8_t>(HasFacts | (entry.size ? HasSize : 0) |
                                                     (entry.lastModified ? HasLastModified : 0));
            m_facts.push_back(packed);
        }
    }
    endInsertRows();
}

void TNameListModel::clear() {
    if (m_ends.empty())
        return;
    beginResetModel();
    std::string().swap(m_bytes);
    std::vector<std::size_t>().swap(m_ends);
    std::vector<TPackedFacts>().swap(m_facts);
    std::string().swap(m_etags);
    m_storageClasses.assign(1, std::string());
    endResetModel();
}

std::string TNameListModel::bytes(int row) const {
    const auto at = static_cast<std::size_t>(row);
    const std::size_t begin = at == 0 ? 0 : m_ends[at - 1];
    return m_bytes.substr(begin, m_ends[at] - begin);
}

void TNameListModel::removeIf(const std::function<bool(std::string_view)>& gone) {
    std::string bytes;
    std::vector<std::size_t> ends;
    // The facts of the rows kept go with them, their ETags packed anew.
    std::vector<TPackedFacts> facts;
    std::string etags;
    std::size_t begin = 0;
    for (std::size_t row = 0; row < m_ends.size(); ++row) {
        const std::string_view name(m_bytes.data() + begin, m_ends[row] - begin);
        begin = m_ends[row];
        if (gone(name))
            continue;
        bytes.append(name);
        ends.push_back(bytes.size());
        if (row < m_facts.size()) {
            const std::size_t etagBegin = row == 0 ? 0 : m_facts[row - 1].etagEnd;
            TPackedFacts kept = m_facts[row];
            etags.append(m_etags, etagBegin, kept.etagEnd - etagBegin);
            kept.etagEnd = etags.size();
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
