#pragma once

#include "storage/uS3Storage.h"

#include <functional>
#include <utility>

// A storage client's status hook and cancel check for as long as a thread's work
// runs, cleared however it ends, so that no event of finished work reaches the
// thread and a newer thread's hook is never cleared.
class TStorageHooks {
public:
    TStorageHooks(TS3Storage& storage, THookSocketStatus hook, std::function<bool()> cancelled) : m_storage(storage) {
        m_storage.SetOnStatus(std::move(hook));
        m_storage.SetCancelCheck(std::move(cancelled));
    }
    ~TStorageHooks() {
        m_storage.SetOnStatus({});
        m_storage.SetCancelCheck({});
    }
    TStorageHooks(const TStorageHooks&) = delete;
    TStorageHooks& operator=(const TStorageHooks&) = delete;

private:
    TS3Storage& m_storage;
};
