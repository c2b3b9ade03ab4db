// Frames as pictures: the palette lookup and a PNG writer over libpng.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

#include "host/host.h"

namespace host {

// Turns the machine's 320x200 frame into RGB bytes and writes RGB pixels to a PNG file. The two
// steps meet only in the pixel layout, three bytes each with no padding between rows, so
// renderFrame needs room for 192,000 bytes; outside graphics mode it fills them with zeros.
void renderFrame(const Display& display, uint8_t* rgb) {
    const bool graphics = display.graphicsMode && *display.graphicsMode;
    for (int i = 0; i < 64000; ++i) {
        for (int c = 0; c < 3; ++c)
            rgb[i * 3 + c] = graphics ? dacTo8(display.dac[display.frame[i] * 3 + c]) : uint8_t{0};
    }
}

bool writeRgbPng(const char* path, const uint8_t* rgb, int width, int height, const char** error) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp, so a failure in any later png call
    // also ends up in this cleanup.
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
    // Closing flushes buffered data, so a full disk may first show here.
    if (std::fclose(f) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace host
