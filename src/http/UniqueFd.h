#pragma once

// Owns one file descriptor and closes it on destruction.
class TUniqueFd {
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : m_fd(fd) {}
    ~TUniqueFd();
    TUniqueFd(TUniqueFd&& other) noexcept : m_fd(other.release()) {}
    TUniqueFd& operator=(TUniqueFd&& other) noexcept;
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up ownership without closing.
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};
