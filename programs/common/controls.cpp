// The game's controls as a host takes them.
#include "controls.h"

#include <array>

namespace controls {
namespace {

constexpr auto usages = [] {
    std::array<uint16_t, std::size(gameKeys)> all{};
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = gameKeys[i].usage;
    return all;
}();

const host::Controls hostControls{usages, keySets, endKey};

} // namespace

const host::Controls& forHosts() {
    return hostControls;
}

} // namespace controls
