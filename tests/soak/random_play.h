// The soak's random play, as a replay script: the keys of both key sets held one or two at a time, for
// random spans, with now and then a stray controller byte (never Esc's make code), then Esc at play_ms.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

std::string randomScript(uint32_t seed, uint64_t play_ms);

} // namespace soak
