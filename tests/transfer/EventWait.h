#pragma once

#include <functional>

// Processes the main thread's events until done() holds or timeoutMs passes;
// returns done(). Hand-offs from workers are served meanwhile.
bool waitForEvents(const std::function<bool()>& done, int timeoutMs = 20000);
