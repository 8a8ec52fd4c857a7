#include "storage/BackgroundHash.h"

#include "http/TlsTransport.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

TBackgroundHash::TBackgroundHash(THashAlgorithm algorithm) : m_algorithm(algorithm), m_blocks(Blocks) {
    for (std::size_t i = 0; i < Blocks; ++i) {
        // Not cleared: a short download touches only the pages it uses.
        m_blocks[i].bytes = std::make_unique_for_overwrite<char[]>(BlockSize);
        m_empty.push_back(i);
    }
    m_thread = std::thread([this] { run(); });
}

TBackgroundHash::~TBackgroundHash() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, or the worker could test its condition, miss the change and sleep
        // through the notification, leaving join to wait forever.
        m_stop = true;
    }
    m_workArrived.notify_one();
    m_thread.join();
}

void TBackgroundHash::addData(std::string_view bytes) {
    while (!bytes.empty()) {
        if (m_filling == NoBlock)
            m_filling = takeEmptyBlock();
        TBlock& block = m_blocks[m_filling];
        // With 1,048,000 bytes in the block and 1,000 arriving, 576 fill it and the other 424
        // start the next block.
        const std::size_t piece = std::min(bytes.size(), BlockSize - block.size);
        std::memcpy(block.bytes.get() + block.size, bytes.data(), piece);
        block.size += piece;
        bytes.remove_prefix(piece);
        if (block.size == BlockSize) {
            queue(m_filling);
            m_filling = NoBlock;
        }
    }
}

std::string TBackgroundHash::result() {
    if (m_filling != NoBlock && m_blocks[m_filling].size > 0) {
        queue(m_filling);
        m_filling = NoBlock;
    }
    queue(DigestWanted);
    std::unique_lock lock(m_mutex);
    m_blockFreed.wait(lock, [this] { return m_digest.has_value() || m_failure; });
    if (m_failure)
        std::rethrow_exception(m_failure);
    std::string digest = std::move(*m_digest);
    m_digest.reset();
    return digest;
}

std::size_t TBackgroundHash::takeEmptyBlock() {
    std::unique_lock lock(m_mutex);
    m_blockFreed.wait(lock, [this] { return !m_empty.empty() || m_failure; });
    if (m_failure)
        std::rethrow_exception(m_failure);
    const std::size_t block = m_empty.back();
    m_empty.pop_back();
    return block;
}

void TBackgroundHash::queue(std::size_t entry) {
    {
        std::lock_guard lock(m_mutex);
        m_queued.push_back(entry);
    }
    m_workArrived.notify_one();
}

namespace {

// Called in a handler: what the hash threw, told as what it means for the
// transfer it was to check.
std::exception_ptr failureOfTransfer() {
    try {
        throw;
    } catch (const std::runtime_error& error) {
        return std::make_exception_ptr(
            std::runtime_error(std::string(error.what()) + ": the transfer cannot be checked"));
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

void TBackgroundHash::run() {
    // Nothing may leave this thread by an exception, since that ends the
    // program: the first failure is kept for the caller's thread, and the bytes
    // after it still come back as empty blocks, so addData never waits for a
    // thread that stopped hashing.
    std::optional<THash> hash;
    std::exception_ptr failure;
    try {
        hash.emplace(m_algorithm);
    } catch (...) {
        failure = failureOfTransfer();
    }
    std::unique_lock lock(m_mutex);
    m_failure = failure;
    if (failure)
        m_blockFreed.notify_one();
    for (;;) {
        m_workArrived.wait(lock, [this] { return m_stop || !m_queued.empty(); });
        if (m_stop)
            break;
        const std::size_t entry = m_queued.front();
        m_queued.pop_front();
        lock.unlock();
        std::string digest;
        if (!failure) {
            try {
                if (entry == DigestWanted)
                    digest = hash->result();
                else
                    hash->addData(m_blocks[entry].bytes.get(), m_blocks[entry].size);
            } catch (...) {
                failure = failureOfTransfer();
            }
        }
        lock.lock();
        if (failure)
            m_failure = failure;
        else if (entry == DigestWanted)
            m_digest = std::move(digest);
        if (entry != DigestWanted) {
            m_blocks[entry].size = 0;
            m_empty.push_back(entry);
        }
        m_blockFreed.notify_one();
    }
    lock.unlock();
    hash.reset();
    // OpenSSL keeps state per thread, freed only when asked or at the program's end.
    releaseThreadTlsState();
}
