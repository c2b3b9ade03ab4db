// The picture tool's readers on arbitrary bytes: what `pi1 frompng` and `pi1 check` make of a file. The
// first byte says which (bit 0), and for frompng whether the reference palette is our own or the next 32
// bytes of the input (bit 1); the rest is the file (for check, the playfield and then, if the bytes go
// on, the sprite sheet). frompng either refuses with a message or gives a picture file of colours 0 to 15
// that comes back the same through topng and frompng; check refuses fewer than 32,034 bytes and
// otherwise reports in plain lines. fuzz/run gives this target a memory limit, so a reader that believes
// a length it was told fails here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "pi1_codec.h"
#include "png_io.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_pi1: %s\n", what);
    std::abort();
}

void fromPng(const std::vector<uint8_t>& bytes, const pi1::Palette& reference) {
    std::string error;
    const std::vector<uint8_t> file = pi1::decodePng(bytes, reference, error);
    if (file.empty()) {
        if (error.empty()) fault("frompng refused a file without saying why");
        return;
    }
    pi1::Picture picture;
    if (file.size() != pi1::fileSize || !pi1::decode(file, picture)) fault("frompng wrote no picture file");
    for (uint8_t p : picture.pixels)
        if (p > 15) fault("frompng gave a colour past 15");
    if (pi1::decodePng(pi1::encodePng(picture), reference, error) != file)
        fault("frompng's picture does not come back the same through topng and frompng");
}

void check(const std::vector<uint8_t>& bytes) {
    pi1::Picture playfield, sheet;
    if (pi1::decode(bytes, playfield) != (bytes.size() >= pi1::fileSize))
        fault("a picture file is read if and only if it holds 32,034 bytes");
    if (bytes.size() < pi1::fileSize) return;
    const std::vector<uint8_t> rest(bytes.begin() + pi1::fileSize, bytes.end());
    const bool withSheet = pi1::decode(rest, sheet);
    const pi1::CheckReport report = pi1::checkPictures(playfield, withSheet ? &sheet : nullptr);
    if (report.lines.empty()) fault("check said nothing");
    for (const std::string& line : report.lines)
        if (line.empty()) fault("check wrote an empty line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    if (mode & 1) {
        check(std::vector<uint8_t>(data + 1, data + size));
        return 0;
    }
    pi1::Palette reference = pi1::ourPalette;
    size_t at = 1;
    if ((mode & 2) && size >= 1 + 32) {
        for (size_t i = 0; i < 16; ++i)
            reference[i] = static_cast<uint16_t>(data[1 + 2 * i] << 8 | data[2 + 2 * i]);
        at += 32;
    }
    fromPng(std::vector<uint8_t>(data + at, data + size), reference);
    return 0;
}
