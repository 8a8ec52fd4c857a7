/*
 * Keeps what a transfer thread asks of its window and tells it, under one mutex because worker and
 * main thread both come here. The readers return copies.
 */
#include "FakeThreadHost.h"

#include <pthread.h>

bool FakeThreadHost::UseSSLChecked() const {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(m_mutex);
    m_sslReaderName = name;
    m_sslReaderThread = std::this_thread::get_id();
    return m_useSSL.load();
}

void FakeThreadHost::SetMessageCaption(const std::string& text) {
    {
        std::lock_guard lock(m_mutex);
        m_captions.push_back({text, std::this_thread::get_id()});
    }
    // Called with the mutex released: the handler may cause another caption or read the list, and
    // locking again on this thread would deadlock.
    if (m_onCaption)
        m_onCaption(text);
}

std::vector<FakeThreadHost::Caption> FakeThreadHost::captions() const {
    std::lock_guard lock(m_mutex);
    return m_captions;
}

std::vector<std::string> FakeThreadHost::captionTexts() const {
    std::vector<std::string> texts;
    // captions() takes the lock itself, so none is held here.
    for (const Caption& caption : captions())
        texts.push_back(caption.text);
    return texts;
}

std::size_t FakeThreadHost::captionCount() const {
    std::lock_guard lock(m_mutex);
    return m_captions.size();
}

std::string FakeThreadHost::sslReaderName() const {
    std::lock_guard lock(m_mutex);
    return m_sslReaderName;
}

std::thread::id FakeThreadHost::sslReaderThread() const {
    std::lock_guard lock(m_mutex);
    return m_sslReaderThread;
}
