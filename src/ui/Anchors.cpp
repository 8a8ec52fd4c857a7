#include "ui/Anchors.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>

TAnchors::TAnchors(QWidget* parent, QSize designedSize)
    : QObject(parent), m_parent(parent), m_designedSize(designedSize) {
    parent->installEventFilter(this);
}

void TAnchors::anchor(QWidget* child, const QRect& designed, Edges edges) {
    m_entries.push_back({child, designed, edges});
    // Until the parent reports a resize its size may be a toolkit default; the
    // designed place is right for the designed size, which the parent gets later.
    child->setGeometry(designed);
}

void TAnchors::apply() {
    const QSize size = m_parent->size();
    for (const Entry& entry : m_entries)
        if (entry.child)
            entry.child->setGeometry(placeFor(entry, size));
}

bool TAnchors::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_parent && event->type() == QEvent::Resize)
        apply();
    return QObject::eventFilter(watched, event);
}

namespace {

// One axis: start and length for a parent length, given which sides are anchored.
// An axis anchored on one side only leaves the length as it is now (a label may have
// taken the size of its caption).
void placeAxis(bool nearSide, bool farSide, int designedStart, int designedLength, int designedParent, int parentLength,
               int currentLength, int& start, int& length) {
    const int farDistance = designedParent - designedStart - designedLength;
    if (nearSide && farSide) {
        start = designedStart;
        // A parent smaller than the designed one may squeeze the child to nothing, never below.
        length = std::max(0, parentLength - designedStart - farDistance);
    } else if (farSide) {
        length = currentLength;
        start = parentLength - farDistance - length;
    } else {
        start = designedStart;
        length = currentLength;
    }
}

} // namespace

QRect TAnchors::placeFor(const Entry& entry, QSize parentSize) const {
    const QSize current = entry.child->size();
    int x = 0, width = 0, y = 0, height = 0;
    placeAxis(entry.edges.testFlag(Left), entry.edges.testFlag(Right), entry.designed.x(), entry.designed.width(),
              m_designedSize.width(), parentSize.width(), current.width(), x, width);
    placeAxis(entry.edges.testFlag(Top), entry.edges.testFlag(Bottom), entry.designed.y(), entry.designed.height(),
              m_designedSize.height(), parentSize.height(), current.height(), y, height);
    return QRect(x, y, width, height);
}
