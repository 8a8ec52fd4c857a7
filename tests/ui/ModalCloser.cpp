/*
 * Polls every 10 ms for a visible active modal window and passes the first one to the action.
 */
#include "ModalCloser.h"

#include <QApplication>
#include <QWidget>

ModalCloser::ModalCloser(std::function<void(QWidget*)> action) : m_action(std::move(action)) {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || m_acted)
            return;
        // Marked and stopped before the action, which may run events itself and so let another
        // tick in.
        m_acted = true;
        m_timer.stop();
        m_action(modal);
    });
    m_timer.start();
}

ModalCloser::~ModalCloser() {
    m_timer.stop();
}
