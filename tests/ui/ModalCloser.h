#pragma once

#include <QTimer>
#include <functional>

class QWidget;

// Acts on the next modal window (a real message box or file dialog) once it is up,
// from the event loop that the modal window runs; the test's own code is blocked in
// exec() meanwhile.
class ModalCloser {
public:
    explicit ModalCloser(std::function<void(QWidget*)> action);
    ~ModalCloser();
    bool acted() const { return m_acted; }

private:
    QTimer m_timer;
    std::function<void(QWidget*)> m_action;
    bool m_acted = false;
};
