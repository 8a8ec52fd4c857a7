#pragma once

#include <functional>
#include <string>

// The steps a client socket reports while it works. The numbers are part of the
// status hook's contract: progress messages are chosen by them.
enum THookSocketReason : int {
    HR_ResolvingBegin = 0,
    HR_ResolvingEnd = 1,
    HR_SocketCreate = 2,
    HR_SocketClose = 3,
    HR_Bind = 4,
    HR_Connect = 5,
    HR_CanRead = 6,
    HR_CanWrite = 7,
    HR_Listen = 8,
    HR_Accept = 9,
    HR_ReadCount = 10,
    HR_WriteCount = 11,
    HR_Wait = 12,
    HR_Error = 13,
};

// sender is the socket object that raised the event; value is the byte count
// for HR_ReadCount / HR_WriteCount, empty or informational otherwise.
using THookSocketStatus = std::function<void(void* sender, THookSocketReason reason, const std::string& value)>;
