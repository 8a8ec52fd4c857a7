#pragma once

#include <QStyledItemDelegate>

// Gives every row of a view the same height, as a list box with a fixed item height.
class TFixedHeightDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    TFixedHeightDelegate(int height, QObject* parent);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int m_height;
};
