/*
 * Takes the standard delegate's size hint and replaces only the height, so the width still follows
 * the item.
 */
#include "ui/FixedHeightDelegate.h"

TFixedHeightDelegate::TFixedHeightDelegate(int height, QObject* parent)
    : QStyledItemDelegate(parent), m_height(height) {}

QSize TFixedHeightDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(m_height);
    return size;
}
