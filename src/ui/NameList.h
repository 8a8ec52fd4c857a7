#pragma once

#include "listing/ObjectFacts.h"

#include <QAbstractListModel>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names a listing gave, in order, for a list view: one block of their UTF-8
// bytes and where each ends, so that a million keys cost little more than their
// text, and the view asks only for the rows it shows. A key's facts from its
// listing are kept as packed beside it and shown as the row's tool tip.
class TNameListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TNameListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Appends names after those there, as one insertion. facts, when not empty,
    // holds one entry per name, in the same order (their keys are the names);
    // rows appended without them have none.
    void append(const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts = {});
    // Inserts names before row (0 to rowCount()), as one insertion, with facts as append takes them.
    void insert(int row, const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts = {});
    void clear();
    QString name(int row) const;
    // What the listing said of the key in row; none for a row without facts.
    std::optional<TObjectFacts> facts(int row) const;
    // The row's name exactly as it was appended.
    std::string bytes(int row) const;
    // Drops every row whose name gone says is gone, keeping the others in order.
    void removeIf(const std::function<bool(std::string_view name)>& gone);
    // Removes the first row that holds exactly name; false when none does.
    bool removeName(const std::string& name);

private:
    // One row's facts, the ETag's bytes in m_etags up to etagEnd; a million rows
    // keep theirs in about 40 MB.
    struct TPackedFacts {
        std::int64_t size = 0;
        std::int64_t lastModified = 0;
        std::uint32_t etagEnd = 0;
        std::uint8_t storageClass = 0; // index into m_storageClasses
        std::uint8_t known = 0;        // the Known bits
    };
    // HexETag: the ETag's first 32 characters, lower-case hex digits as S3 sends
    // an MD5, are kept as the 16 bytes they spell, the rest of it as it is.
    enum Known : std::uint8_t { HasFacts = 1, HasSize = 2, HasLastModified = 4, HexETag = 8 };
    // The start of row's ETag bytes in m_etags (row < m_facts.size()).
    std::size_t etagBegin(std::size_t row) const { return row == 0 ? 0 : m_facts[row - 1].etagEnd; }
    std::uint8_t storageClassIndex(const std::string& storageClass);

    std::string m_bytes;
    std::vector<std::size_t> m_ends;
    // Rows from m_facts.size() on have no facts, so a listing without them costs nothing.
    std::vector<TPackedFacts> m_facts;
    std::string m_etags;
    // The few storage classes a listing names, each once; 0 is none.
    std::vector<std::string> m_storageClasses{std::string()};
};
