#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

// Keeps children of one parent at fixed distances to the parent's edges, the way
// a form designer's anchors do: a child anchored to the right edge only moves with
// it, one anchored to left and right stretches; the same for top and bottom.
// Distances are taken from the designed geometry of parent and child, so anchoring
// may happen before the parent has its real size.
class TAnchors : public QObject {
    Q_OBJECT
public:
    enum Edge { Left = 1, Top = 2, Right = 4, Bottom = 8 };
    Q_DECLARE_FLAGS(Edges, Edge)

    // Follows the resizes of parent (an event filter on it) and is owned by it.
    TAnchors(QWidget* parent, QSize designedSize);

    // Places child at its designed rectangle (relative to the parent at its designed
    // size) and keeps the anchored edges' distances on every later resize. An edge
    // set with neither side of an axis behaves as anchored to the near side.
    void anchor(QWidget* child, const QRect& designed, Edges edges = Edges(Left | Top));

    // Re-applies every anchor for the parent's current size.
    void apply();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<QWidget> child;
        QRect designed;
        Edges edges;
    };
    QRect placeFor(const Entry& entry, QSize parentSize) const;

    QWidget* m_parent;
    QSize m_designedSize;
    std::vector<Entry> m_entries;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TAnchors::Edges)
