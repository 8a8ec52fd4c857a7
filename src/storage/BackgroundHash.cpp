/*
 * Hashes a byte stream on a worker thread while block indices travel in a circle: addData takes
 * one from m_empty, fills its block and queues it, and run hashes the block and hands the index
 * back. result queues a marker behind the blocks, then sleeps until run posts a digest or an
 * exception. m_mutex guards both index lists, the answer and the stop flag. The blocks' bytes are
 * used without it, because an index belongs to one thread at a time.
 */
#include "storage/BackgroundHash.h"

#include "http/TlsTransport.h"

#include <algorithm>
#include <cstring>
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
    // A part-filled block has to go ahead of the marker, or its bytes would count towards the next
    // digest instead.
    if (m_filling != NoBlock && m_blocks[m_filling].size > 0) {
        queue(m_filling);
        m_filling = NoBlock;
    }
    queue(DigestWanted);
    std::unique_lock lock(m_mutex);
    m_blockFreed.wait(lock, [this] { return m_digest.has_value() || m_failure; });
    if (m_failure)
        std::rethrow_exception(std::exchange(m_failure, nullptr));
    std::string digest = std::move(*m_digest);
    m_digest.reset();
    return digest;
}

std::size_t TBackgroundHash::takeEmptyBlock() {
    std::unique_lock lock(m_mutex);
    m_blockFreed.wait(lock, [this] { return !m_empty.empty(); });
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

void TBackgroundHash::run() {
    THash hash(m_algorithm);
    // A failure spoils the message it happened in; the bytes still come back as
    // empty blocks, so addData never waits for a thread that stopped hashing.
    std::exception_ptr failure;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_workArrived.wait(lock, [this] { return m_stop || !m_queued.empty(); });
        // Tested before the queue is looked at, so blocks still waiting are dropped and the
        // destructor does not wait for them to be hashed.
        if (m_stop)
            break;
        const std::size_t entry = m_queued.front();
        m_queued.pop_front();
        // Hashing up to 1 MiB without the lock lets addData go on queueing meanwhile.
        lock.unlock();
        std::string digest;
        if (entry == DigestWanted) {
            try {
                if (!failure)
                    digest = hash.result();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure)
                hash = THash(m_algorithm);
        } else if (!failure) {
            try {
                hash.addData(m_blocks[entry].bytes.get(), m_blocks[entry].size);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        if (entry == DigestWanted) {
            if (failure)
                m_failure = std::exchange(failure, nullptr);
            else
                m_digest = std::move(digest);
        } else {
            // Emptied before the index goes back, since addData appends at size.
            m_blocks[entry].size = 0;
            m_empty.push_back(entry);
        }
        m_blockFreed.notify_one();
    }
    lock.unlock();
    // OpenSSL keeps state per thread, freed only when asked or at the program's end.
    releaseThreadTlsState();
}
