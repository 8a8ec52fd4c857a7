#include "http/ByteSource.h"

#include <algorithm>
#include <cstring>

TReadResult TByteSource::readInto(char* data, std::size_t capacity, std::size_t& got) {
    got = 0;
    if (m_spillPos == m_spill.size()) {
        m_spill.clear();
        m_spillPos = 0;
        // Data always brings a byte; the loop only guards against a source that breaks that.
        while (m_spill.empty()) {
            const TReadResult result = readSome(m_spill);
            if (result != TReadResult::Data)
                return result;
        }
    }
    got = std::min(capacity, m_spill.size() - m_spillPos);
    std::memcpy(data, m_spill.data() + m_spillPos, got);
    m_spillPos += got;
    return TReadResult::Data;
}
