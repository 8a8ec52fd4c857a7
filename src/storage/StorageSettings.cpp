/*
 * Limits the connection count to between 1 and 32.
 */
#include "storage/uS3Storage.h"

#include <algorithm>

void TS3Storage::SetConnections(int connections) {
    m_connections = std::clamp(connections, 1, 32);
}
