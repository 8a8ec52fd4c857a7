#pragma once

#include "transfer/S3ThreadHost.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A window stand-in for transfer threads: answers the idle question and the
// "Use SSL" state, and records every status line caption with the thread that set it.
class FakeThreadHost final : public IS3ThreadHost {
public:
    struct Caption {
        std::string text;
        std::thread::id thread;
    };

    bool NoThreadActive() const override { return m_idle.load(); }
    bool UseSSLChecked() const override;
    void SetMessageCaption(const std::string& text) override;

    void setIdle(bool idle) { m_idle.store(idle); }
    void setUseSSL(bool useSSL) { m_useSSL.store(useSSL); }
    // Called on the main thread after each caption has been recorded.
    void setOnCaption(std::function<void(const std::string&)> handler) { m_onCaption = std::move(handler); }

    std::vector<Caption> captions() const;
    std::vector<std::string> captionTexts() const;
    std::size_t captionCount() const;
    // Name and id of the thread that last read "Use SSL".
    std::string sslReaderName() const;
    std::thread::id sslReaderThread() const;

private:
    std::atomic<bool> m_idle{true};
    std::atomic<bool> m_useSSL{false};
    mutable std::mutex m_mutex;
    std::vector<Caption> m_captions;
    std::function<void(const std::string&)> m_onCaption;
    mutable std::string m_sslReaderName;
    mutable std::thread::id m_sslReaderThread;
};
