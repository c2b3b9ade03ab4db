// The picture tool's readers on arbitrary bytes: what `pi1 frompng` and `pi1 check` make of a file. The
// first byte says which; the rest is the file (for check, the playfield and then, if the bytes go on,
// the sprite sheet). frompng either refuses with a message or gives a picture of colours 0 to 15 that
// survives the trip to a picture file and back, and back to PNG and in again unchanged; check refuses
// fewer than 32,034 bytes and otherwise reports in plain lines. fuzz/run gives this target a memory
// limit, so a reader that believes a length it was told fails here.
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

bool samePicture(const pi1::Picture& a, const pi1::Picture& b) {
    return a.palette == b.palette && a.pixels == b.pixels;
}

void fromPng(const std::vector<uint8_t>& bytes) {
    pi1::Picture picture;
    std::string error;
    if (!pi1::decodePng(bytes, picture, error)) {
        if (error.empty()) fault("frompng refused a file without saying why");
        return;
    }
    if (picture.pixels.size() != 64000) fault("frompng gave a picture that is not 320x200");
    for (uint8_t p : picture.pixels)
        if (p > 15) fault("frompng gave a colour past 15");
    const std::vector<uint8_t> file = pi1::encode(picture);
    pi1::Picture again;
    if (file.size() != pi1::fileSize || !pi1::decode(file, again) || !samePicture(picture, again))
        fault("frompng's picture does not survive a picture file");
    pi1::Picture back;
    if (!pi1::decodePng(pi1::encodePng(picture), back, error) || !samePicture(picture, back))
        fault("frompng's picture does not survive topng and frompng");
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
    const std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] & 1)
        check(bytes);
    else
        fromPng(bytes);
    return 0;
}
