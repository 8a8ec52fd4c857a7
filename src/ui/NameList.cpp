#include "ui/NameList.h"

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

bool TNameListModel::removeName(const std::string& name) {
    std::size_t begin = 0;
    for (std::size_t row = 0; row < m_ends.size(); begin = m_ends[row], ++row) {
        const std::size_t length = m_ends[row] - begin;
        if (length != name.size() || m_bytes.compare(begin, length, name) != 0)
            continue;
        beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
        m_bytes.erase(begin, length);
        m_ends.erase(m_ends.begin() + static_cast<std::ptrdiff_t>(row));
        for (std::size_t later = row; later < m_ends.size(); ++later)
            m_ends[later] -= length;
        endRemoveRows();
        return true;
    }
    return false;
}
