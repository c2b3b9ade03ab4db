// iconart: the game's icon, drawn from our own art: the first figure's face (look 0, facing Down), its
// floor see-through, each pixel a square block, in the middle of a square.
//   iconart ASSETS_DIR OUT_DIR   writes OUT_DIR/SIZExSIZE/facetoface.png for 48, 256 (the desktop's) and
//                                192, 512 (the page's), and OUT_DIR/window_icon.inc (the 48x48 RGBA
//                                bytes, for the window)
// Colours go through the game's own path: 3-bit palette component c to the DAC's 6 bits as 9c, then to
// 8 bits as (v * 255 + 31) / 63.
#include <cstdio>
#include <filesystem>
#include <png.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "artgen.h"
#include "command_line.h"
#include "output_file.h"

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

// Written whole under a name of its own and renamed, so that nothing ever finds half an icon.
void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string error;
    if (!files::writeWholeFile(path, bytes, error))
        throw std::runtime_error("cannot write " + path + ": " + error);
}

void writePng(const std::string& path, const std::vector<uint8_t>& rgba, int size) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t length = 0;
    if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("cannot make " + path + ": " + image.message);
    std::vector<uint8_t> bytes(length);
    if (!png_image_write_to_memory(&image, bytes.data(), &length, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("cannot make " + path + ": " + image.message);
    bytes.resize(length);
    writeWhole(path, bytes);
}

void writeInclude(const std::string& path, const std::vector<uint8_t>& rgba) {
    std::string text = "// Made by iconart from assets/first.txt: 48x48 RGBA, rows from the top.\n";
    for (size_t i = 0; i < rgba.size(); ++i)
        text += std::to_string(int{rgba[i]}) + (i % 24 == 23 ? ",\n" : ",");
    writeWhole(path, std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace

int main(int argc, char** argv) {
    files::removeUnfinishedOnSignals();
    cli::CommandLine line;
    line.program = "iconart";
    line.operands = "ASSETS_DIR OUT_DIR";
    line.minOperands = line.maxOperands = 2;
    line.about = "Draws the game's icon from the first figure's face in ASSETS_DIR/first.txt into OUT_DIR.\n";
    const std::vector<std::string> operands = line.parse(argc, argv);
    try {
        const std::string &assets = operands[0], &out = operands[1];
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
