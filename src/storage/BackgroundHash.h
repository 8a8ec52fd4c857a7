#pragma once

#include "storage/Hash.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A digest computed on a thread of its own. The thread that moves a transfer's
// bytes only copies them here, so the transfer runs at the lesser of its own rate
// and the hash's instead of paying for both one after the other. At most
// Blocks * BlockSize bytes wait to be hashed: addData waits while they all do,
// which keeps the memory fixed whatever the transfer's size. The two threads run
// at similar rates when a file is written as it arrives, so the blocks hold
// enough to outlast one of them losing its core for a while on a busy machine
// (2 MiB took a loaded machine's checked download to 0.6 of the hash's rate,
// 16 MiB to 0.85).
class TBackgroundHash {
public:
    static constexpr std::size_t BlockSize = std::size_t{1} << 20;
    static constexpr std::size_t Blocks = 16;

    explicit TBackgroundHash(THashAlgorithm algorithm);
    // Stops the thread; a digest not asked for is dropped.
    ~TBackgroundHash();
    TBackgroundHash(const TBackgroundHash&) = delete;
    TBackgroundHash& operator=(const TBackgroundHash&) = delete;

    // From one thread at a time, as result is. Once the hash has failed, say
    // because OpenSSL refuses the algorithm, this throws that failure whenever
    // it needs another block, so a transfer ends early instead of running to a
    // check that cannot be made.
    void addData(std::string_view bytes);
    void addData(const char* data, std::size_t size) { addData(std::string_view(data, size)); }
    // The raw digest of everything added since construction or the last result,
    // once the thread has caught up; the hash then starts over. Once the hash
    // has failed, throws that failure, now and on every later call: the object
    // is then good only for going away.
    std::string result();

private:
    static constexpr std::size_t NoBlock = static_cast<std::size_t>(-1);
    // Queued in place of a block: the digest of all before it is wanted.
    static constexpr std::size_t DigestWanted = NoBlock - 1;

    struct TBlock {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    void run();
    // The next empty block, waiting for the thread to hand one back; throws
    // the thread's failure instead.
    std::size_t takeEmptyBlock();
    void queue(std::size_t entry);

    THashAlgorithm m_algorithm;
    std::vector<TBlock> m_blocks;
    // The block addData fills; owned by the adding thread until it is queued.
    std::size_t m_filling = NoBlock;

    std::mutex m_mutex;
    std::condition_variable m_workArrived;
    std::condition_variable m_blockFreed;
    std::deque<std::size_t> m_queued;
    std::vector<std::size_t> m_empty;
    std::optional<std::string> m_digest;
    // Set by the thread as soon as hashing fails and never cleared: no digest
    // comes after it, and the caller's thread rethrows it.
    std::exception_ptr m_failure;
    bool m_stop = false;

    // Last: started once everything it uses exists.
    std::thread m_thread;
};
