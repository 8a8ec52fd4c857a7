#pragma once

#include <string>

// What a transfer thread needs of the main window, kept behind an interface so
// the thread stays free of widgets.
class IS3ThreadHost {
public:
    // Main thread: true when no transfer thread is recorded as active.
    virtual bool NoThreadActive() const = 0;
    // Worker thread: whether "Use SSL" is ticked now; the host makes this read thread-safe.
    virtual bool UseSSLChecked() const = 0;
    // Main thread only: shows text in the status line.
    virtual void SetMessageCaption(const std::string& text) = 0;

protected:
    ~IS3ThreadHost() = default;
};
