// The replay's shots: the display through the palette, written as a 320x200 RGB PNG over libpng, whole
// or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace replay {

// width x height RGB triples as the bytes of a PNG file; empty if libpng fails.
std::vector<uint8_t> encodeRgbPng(const uint8_t* rgb, int width, int height);

// The display as it stands, through the palette, as a 320x200 PNG: a ScriptHost's shot writer. The file
// is written through a temporary file and renamed into place; false with a message on failure, and
// nothing is left behind.
bool writeShot(const host::Display& display, const std::string& path, std::string& error);

} // namespace replay
