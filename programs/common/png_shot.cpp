// The replay's shots: a PNG encoder over libpng, and the whole file through an OutputFile.
#include "png_shot.h"

#include <csetjmp>
#include <png.h>

#include "frame.h"
#include "output_file.h"

namespace replay {
namespace {

void appendBytes(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

} // namespace

std::vector<uint8_t> encodeRgbPng(const uint8_t* rgb, int width, int height) {
    // Made before the setjmp, so that a longjmp out of libpng skips no destructor.
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        out.clear();
        return out;
    }
    png_set_write_fn(png, &out, appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

bool writeShot(const host::Display& display, const std::string& path, std::string& error) {
    std::vector<uint8_t> rgb(host::frameRgbBytes);
    host::renderFrame(display, rgb.data());
    const std::vector<uint8_t> png = encodeRgbPng(rgb.data(), host::frameWidth, host::frameHeight);
    if (png.empty()) {
        error = "PNG encoding failed";
        return false;
    }
    // A shot named "-" is a file of that name, as it always was, not standard output.
    return files::writeWholeFile(path == "-" ? "./-" : path, png, error);
}

} // namespace replay
