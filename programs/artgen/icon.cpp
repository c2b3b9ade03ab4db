// iconart: the game's icon, drawn from our own art: the first figure's face (look 0, facing Down), its
// floor see-through, each pixel a square block, in the middle of a square.
//   iconart ASSETS_DIR OUT_DIR   writes OUT_DIR/SIZExSIZE/facetoface.png for 48, 256 (the desktop's) and
//                                192, 512 (the page's), and OUT_DIR/window_icon.inc (the 48x48 RGBA
//                                bytes, for the window)
// Colours go through the game's own path: 3-bit palette component c to the DAC's 6 bits as 9c, then to
// 8 bits as (v * 255 + 31) / 63.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <png.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "artgen.h"

namespace {

std::vector<uint8_t> drawIcon(const artgen::Grid& face, const artgen::Palette& palette, int size) {
    const int block = size / face.width, margin = (size - block * face.width) / 2;
    std::vector<uint8_t> rgba(static_cast<size_t>(size * size * 4), 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int fx = (x - margin) / block, fy = (y - margin) / block;
            if (x < margin || y < margin || fx >= face.width || fy >= face.height) continue;
            const uint8_t index = face.at(fx, fy);
            if (index == 0) continue; // the floor
            const artgen::Colour& c = palette.colours[index];
            uint8_t* out = &rgba[static_cast<size_t>((y * size + x) * 4)];
            int k = 0;
            for (const uint8_t component : {c.red, c.green, c.blue})
                out[k++] = static_cast<uint8_t>((component * 9 * 255 + 31) / 63);
            out[3] = 255;
        }
    return rgba;
}

// Written under a name of its own and renamed, so that nothing ever finds half an icon.
void writeAtomically(const std::string& path, const std::function<bool(const std::string&)>& write) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temporary = path + ".part" + std::to_string(getpid());
    if (!write(temporary)) {
        std::filesystem::remove(temporary);
        throw std::runtime_error("cannot write " + path);
    }
    std::filesystem::rename(temporary, path);
}

void writePng(const std::string& path, const std::vector<uint8_t>& rgba, int size) {
    writeAtomically(path, [&](const std::string& to) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(size);
        image.height = static_cast<png_uint_32>(size);
        image.format = PNG_FORMAT_RGBA;
        return png_image_write_to_file(&image, to.c_str(), 0, rgba.data(), 0, nullptr) != 0;
    });
}

void writeInclude(const std::string& path, const std::vector<uint8_t>& rgba) {
    writeAtomically(path, [&](const std::string& to) {
        std::ofstream out(to);
        out << "// Made by iconart from assets/first.txt: 48x48 RGBA, rows from the top.\n";
        for (size_t i = 0; i < rgba.size(); ++i)
            out << int{rgba[i]} << (i % 24 == 23 ? ",\n" : ",");
        return static_cast<bool>(out.flush());
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: iconart ASSETS_DIR OUT_DIR\n");
        return 2;
    }
    try {
        const std::string assets = argv[1], out = argv[2];
        const artgen::Palette palette = artgen::readPalette(assets + "/palette.txt");
        const artgen::FigureArt first = artgen::readFigure(assets + "/first.txt", palette);
        const artgen::Grid& face = first.images.at("0 Down");
        for (const int size : {48, 192, 256, 512})
            writePng(out + "/" + std::to_string(size) + "x" + std::to_string(size) + "/facetoface.png",
                     drawIcon(face, palette, size), size);
        writeInclude(out + "/window_icon.inc", drawIcon(face, palette, 48));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iconart: %s\n", e.what());
        return 1;
    }
    return 0;
}
