/*
 * Shows a running transfer by polling: follow stores the callbacks and starts a timer, each tick
 * calls refresh, and stop ends it. A refresh takes one state, feeds it to the progress model, then
 * sets the bar and the line from that model. The widget is hidden except between follow and stop.
 */
#include "ui/TransferProgress.h"

#include "base/ByteText.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

TTransferProgress::TTransferProgress(QWidget* parent, TProgressModel::TClock clock)
    : QWidget(parent), m_bar(new QProgressBar(this)), m_line(new QLabel(this)), m_model(std::move(clock)) {
    setObjectName(QStringLiteral("TransferProgress"));
    setAccessibleName(QStringLiteral("Transfer progress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(12);
    m_bar->setRange(0, 100);
    layout->addWidget(m_bar);
    layout->addWidget(m_line);
    m_timer.setInterval(RefreshMs);
    connect(&m_timer, &QTimer::timeout, this, &TTransferProgress::refresh);
    hide();
}

// The phase goes back to Idle and the model starts without a total, so nothing of an earlier
// transfer remains. Refreshing before show keeps the old line from appearing.
void TTransferProgress::follow(std::function<TTransferState()> state, std::function<TFileCount()> files) {
    m_state = std::move(state);
    m_files = std::move(files);
    m_phase = TTransferState::TPhase::Idle;
    m_model.start(-1);
    refresh();
    show();
    m_timer.start();
}

// Dropping the callbacks releases what they captured and makes a later refresh return at once.
void TTransferProgress::stop() {
    m_timer.stop();
    m_state = {};
    m_files = {};
    hide();
}

void TTransferProgress::refresh() {
    if (!m_state)
        return;
    const TTransferState state = m_state();
    using TPhase = TTransferState::TPhase;
    // Each phase counts for itself, so the model starts anew with the new phase's total.
    if (state.phase != m_phase) {
        m_phase = state.phase;
        m_model.start(state.total);
    }
    m_model.update(state.done, state.total);

    QString line;
    switch (m_phase) {
    case TPhase::Idle:
        line = QStringLiteral("Waiting for the server");
        break;
    case TPhase::Preparing:
        // The pass reads the file as fast as the disk allows; its percent is what matters.
        line = QStringLiteral("Preparing the upload: %1 %").arg(m_model.percent().value_or(0));
        break;
    case TPhase::Sending:
        line = QStringLiteral("Sending: ") + QString::fromStdString(m_model.text());
        // The server may take a while over a large body before it answers.
        if (m_model.percent() == 100)
            line += QStringLiteral(", waiting for the answer");
        break;
    case TPhase::Receiving:
        line = QStringLiteral("Receiving: ") + QString::fromStdString(m_model.text());
        break;
    }
    if (m_files) {
        const TFileCount files = m_files();
        // The count goes in after the colon: "Preparing the upload: 40 %" becomes "Preparing the
        // upload: 12 of 1,234 files, 40 %". The waiting line has no colon, so there the count
        // leads.
        const int at = static_cast<int>(line.indexOf(QStringLiteral(": ")));
        const QString count = QStringLiteral("%1 of %2 files")
                                  .arg(QString::fromStdString(groupedDigits(static_cast<long long>(files.done))),
                                       QString::fromStdString(groupedDigits(static_cast<long long>(files.total))));
        line = at < 0 ? count + QStringLiteral(", ") + line
                      : line.left(at + 2) + count + QStringLiteral(", ") + line.mid(at + 2);
    }
    const std::optional<int> share = m_phase == TPhase::Idle ? std::nullopt : m_model.percent();
    if (share) {
        // The range is set again because an earlier refresh may have left it at 0 to 0, which Qt
        // draws as a busy bar.
        m_bar->setRange(0, 100);
        m_bar->setValue(*share);
    } else {
        // No total: the bar only says that the transfer is alive.
        m_bar->setRange(0, 0);
    }
    m_line->setText(line);
    setAccessibleDescription(line);
}

QString TTransferProgress::text() const {
    return m_line->text();
}

// A maximum of 0 is how refresh marks an unknown share.
int TTransferProgress::percent() const {
    return m_bar->maximum() == 0 ? -1 : m_bar->value();
}
