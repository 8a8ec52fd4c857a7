#include "ui/NameList.h"

#include <algorithm>
#include <cstddef>
#include <limits>

TNameListModel::TNameListModel(QObject* parent) : QAbstractListModel(parent) {}

int TNameListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_ends.size());
}

QVariant TNameListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return name(index.row());
}

QString TNameListModel::name(int row) const {
    const auto at = static_cast<std::size_t>(row);
    const std::size_t begin = at == 0 ? 0 : m_ends[at - 1];
    return QString::fromUtf8(m_bytes.data() + begin, static_cast<qsizetype>(m_ends[at] - begin));
}

void TNameListModel::append(const std::vector<std::string>& names) {
    insert(rowCount(), names);
}

void TNameListModel::insert(int row, const std::vector<std::string>& names) {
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
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + count) - 1);
    if (at == m_ends.size()) {
        // The common case, a later page's keys: no row after them moves.
        for (std::size_t i = 0; i < count; ++i) {
            m_bytes += names[i];
            m_ends.push_back(m_bytes.size());
        }
    } else {
        std::string inserted;
        inserted.reserve(bytes);
        std::vector<std::size_t> ends;
        ends.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            inserted += names[i];
            ends.push_back(offset + inserted.size());
        }
        m_bytes.insert(offset, inserted);
        for (std::size_t i = at; i < m_ends.size(); ++i)
            m_ends[i] += bytes;
        m_ends.insert(m_ends.begin() + static_cast<std::ptrdiff_t>(at), ends.begin(), ends.end());
    }
    endInsertRows();
}

void TNameListModel::clear() {
    if (m_ends.empty())
        return;
    beginResetModel();
    std::string().swap(m_bytes);
    std::vector<std::size_t>().swap(m_ends);
    endResetModel();
}
