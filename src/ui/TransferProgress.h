#pragma once

#include "storage/TransferState.h"
#include "transfer/ProgressModel.h"

#include <QTimer>
#include <QWidget>
#include <cstddef>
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

    // The files of a set done so far and in all.
    struct TFileCount {
        std::size_t done = 0;
        std::size_t total = 0;
    };
    // Shows the transfer that state tells of, from now on until stop; with files, a
    // set of files whose count leads the line ("12 of 1,234 files, ...").
    void follow(std::function<TTransferState()> state, std::function<TFileCount()> files = {});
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
    std::function<TFileCount()> m_files;
    TTransferState::TPhase m_phase = TTransferState::TPhase::Idle;
};
