// Online play's protocol: see protocol.h.
#include "protocol.h"

namespace protocol {

std::string versionMismatchReason() {
    return std::string(versionMismatch.reason) + std::to_string(version);
}

} // namespace protocol
