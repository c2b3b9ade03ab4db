// The replay's shots: the display through the palette, written as a 320x200 RGB PNG over libpng.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

namespace replay {

// Writes width x height RGB triples as a PNG file. Returns false (errno-style message in `error`) on
// failure.
bool writeRgbPng(const char* path, const uint8_t* rgb, int width, int height, const char** error);

// The display as it stands, through the palette, as a 320x200 PNG: a ScriptHost's shot writer.
bool writeShot(const host::Display& display, const std::string& path, std::string& error);

} // namespace replay
