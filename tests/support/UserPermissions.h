#pragma once

#include <cstdint>

// While it lives, the calling thread meets file permissions as an ordinary user does:
// the superuser's override of them is switched off for this thread only (a no-op for
// an ordinary user). Lets a test of a read-only folder mean the same when run as root.
class UserPermissions {
public:
    UserPermissions();
    ~UserPermissions();
    UserPermissions(const UserPermissions&) = delete;
    UserPermissions& operator=(const UserPermissions&) = delete;

private:
    std::uint32_t m_savedEffective = 0;
    bool m_changed = false;
};
