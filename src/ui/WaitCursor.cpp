/*
 * Sets an application-wide override cursor on construction and restores it on destruction.
 */
#include "ui/WaitCursor.h"

#include <QApplication>
#include <QCursor>

TWaitCursor::TWaitCursor(Qt::CursorShape shape) {
    QApplication::setOverrideCursor(QCursor(shape));
}

TWaitCursor::~TWaitCursor() {
    QApplication::restoreOverrideCursor();
}
