// The replay's shots: a PNG writer over libpng.
#include "png_shot.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

#include "frame.h"

namespace replay {

// Renders the display into a temporary RGB buffer and encodes it as an 8-bit PNG file. writeShot
// owns the buffer and passes it to writeRgbPng, which takes rows packed at width * 3 bytes, row 0
// first. A failure comes back as a C string, which writeShot copies into the caller's std::string.
bool writeRgbPng(const char* path, const uint8_t* rgb, int width, int height, const char** error) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // With no error handler given, libpng reports a failure in the calls below by jumping back to
    // this setjmp, so this one branch cleans up for them all. The null tests come first because
    // png_jmpbuf needs a valid png.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        *error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    if (std::fclose(f) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

bool writeShot(const host::Display& display, const std::string& path, std::string& error) {
    std::vector<uint8_t> rgb(host::frameRgbBytes);
    host::renderFrame(display, rgb.data());
    const char* message = nullptr;
    if (!writeRgbPng(path.c_str(), rgb.data(), host::frameWidth, host::frameHeight, &message)) {
        error = message ? message : "unknown error";
        return false;
    }
    return true;
}

} // namespace replay
