#pragma once

#include <cstdint>

// What the transfer in flight is doing, as a display that follows it reads it.
struct TTransferState {
    enum class TPhase {
        Idle,      // no body moves: connecting, waiting for an answer, or no transfer at all
        Preparing, // a first pass over the file before it is sent (its hash, for the signature)
        Sending,   // the request body goes out
        Receiving, // the answer's body comes in
    };
    TPhase phase = TPhase::Idle;
    std::int64_t done = 0;
    // -1 while the length is not known.
    std::int64_t total = -1;
};
