#pragma once

#include "storage/TransferState.h"
#include "transfer/ProgressModel.h"

#include <QTimer>
#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;

// The progress of the running transfer: a bar and one line with the percent, the
// rate and the time left. It looks at the transfer's counts on a timer of its own,
// so the transfer does no more work for it than counting.
class TTransferProgress : public QWidget {
    Q_OBJECT
public:
    // How often it looks: a few times a second.
    static constexpr int RefreshMs = 250;

    explicit TTransferProgress(QWidget* parent, TProgressModel::TClock clock = {});

    // Shows the transfer that state tells of, from now on until stop.
    void follow(std::function<TTransferState()> state);
    void stop();
    // One look at the transfer, as the timer takes it.
    void refresh();
    QString text() const;
    // -1 while the total is not known.
    int percent() const;

private:
    QProgressBar* m_bar;
    QLabel* m_line;
    QTimer m_timer;
    TProgressModel m_model;
    std::function<TTransferState()> m_state;
    TTransferState::TPhase m_phase = TTransferState::TPhase::Idle;
};
