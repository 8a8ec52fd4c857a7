#include "support/UserPermissions.h"

#include <linux/capability.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Capabilities are per thread in the kernel; the raw calls keep it that way (the C
// library's wrappers for user ids would apply a change to every thread).
bool readCaps(__user_cap_header_struct& header, __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

void writeCaps(__user_cap_header_struct& header, __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    if (::syscall(SYS_capset, &header, data) != 0)
        throw std::runtime_error("UserPermissions: capset failed");
}

constexpr std::uint32_t OverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

} // namespace

UserPermissions::UserPermissions() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!readCaps(header, data))
        throw std::runtime_error("UserPermissions: capget failed");
    m_savedEffective = data[0].effective;
    if ((data[0].effective & OverrideBits) == 0)
        return;
    data[0].effective &= ~OverrideBits;
    writeCaps(header, data);
    m_changed = true;
}

UserPermissions::~UserPermissions() {
    if (!m_changed)
        return;
    __user_cap_header_struct header{};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!readCaps(header, data))
        return;
    data[0].effective = m_savedEffective;
    try {
        writeCaps(header, data);
    } catch (const std::exception&) {
        // Raising bits that the thread still holds as permitted does not fail.
    }
}
