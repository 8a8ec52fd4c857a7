#pragma once

#include <Qt>

// Shows the wait cursor for as long as it exists, for commands that block the window;
// the busy cursor for work the window can still be used during (a listing, which
// Cancel stops).
class TWaitCursor {
public:
    explicit TWaitCursor(Qt::CursorShape shape = Qt::WaitCursor);
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};
