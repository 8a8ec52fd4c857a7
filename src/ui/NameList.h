#pragma once

#include <QAbstractListModel>
#include <QString>
#include <cstddef>
#include <string>
#include <vector>

// The names a listing gave, in order, for a list view: one block of their UTF-8
// bytes and where each ends, so that a million keys cost little more than their
// text, and the view asks only for the rows it shows.
class TNameListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TNameListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Appends names after those there, as one insertion.
    void append(const std::vector<std::string>& names);
    void clear();
    QString name(int row) const;
    // Removes the first row that holds exactly name; false when none does.
    bool removeName(const std::string& name);

private:
    std::string m_bytes;
    std::vector<std::size_t> m_ends;
};
