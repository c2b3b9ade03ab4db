// pi1: a command for people who make pictures for the game.
//   pi1 topng IN.pi1 OUT.png                  an indexed PNG of the picture's 16 colours, indexes kept
//   pi1 frompng [--palette REF.pi1] IN.png OUT.pi1
//                                             back to a picture file: an indexed PNG exactly; an RGB one
//                                             of <= 16 colours numbered by REF's palette (our playfield's
//                                             by default)
//   pi1 check PLAYFIELD.pi1 [SHEET.pi1]       is it fit to play? status 0 if so, 1 if not
//   pi1 --help | --version                    the usage, or "pi1 VERSION", on standard output
// A mistake in the command line is named with the usage, status 64, as in every program of ours. A check
// whose report cannot be written to standard output says so, status 74. Every other failure says why on
// standard error, ends with status 1 and leaves no output file behind.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "command_line.h"
#include "output_file.h"
#include "pi1_codec.h"
#include "png_io.h"
#include "shown_name.h"

namespace {

// As for a help that cannot be written.
constexpr int reportLostStatus = 74;

struct Failure {
    std::string message;
};

// "NAME: " for a message about a file, the name escaped so that it cannot fake a line of ours.
std::string about(const std::string& path) {
    return text::shownName(path) + ": ";
}

// Inputs are read up to a cap, whatever they are: one byte past a picture file's size tells a longer file
// from an exact one, and no PNG of 320x200 pixels comes near 4 MiB. A named pipe is opened without
// waiting for a writer, so one that nobody writes reads as empty instead of hanging.
constexpr size_t pictureCap_bytes = pi1::fileSize;
constexpr size_t pngCap_bytes = 4 << 20;

std::vector<uint8_t> readInput(const std::string& path, size_t cap_bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Failure{about(path) + std::strerror(errno)};
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        throw Failure{about(path) + "is a directory, not a file"};
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<uint8_t> bytes(cap_bytes + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            close(fd);
            throw Failure{about(path) + reason};
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > cap_bytes) {
        if (cap_bytes == pictureCap_bytes)
            throw Failure{about(path) + "longer than the 32,034 bytes of a picture file"};
        throw Failure{about(path) + "more than 4 MiB, far more than a PNG of 320x200 pixels needs"};
    }
    bytes.resize(got);
    return bytes;
}

pi1::Picture readPicture(const std::string& path) {
    const std::vector<uint8_t> bytes = readInput(path, pictureCap_bytes);
    pi1::Picture picture;
    if (!pi1::decode(bytes, picture))
        throw Failure{about(path) + std::to_string(bytes.size()) +
                      " bytes, too short for a picture file of 32,034 bytes"};
    return picture;
}

// Written whole or not at all: a failure leaves neither a partial file nor a damaged older one.
void writeOutput(const std::string& input, const std::string& path, const std::vector<uint8_t>& bytes) {
    if (files::sameFile(input, path))
        throw Failure{about(path) + "is the input file; give the output another name"};
    if (bytes.empty()) throw Failure{about(path) + "nothing to write"};
    std::string error;
    if (!files::writeWholeFile(path, bytes, error)) throw Failure{about(path) + error};
}

cli::CommandLine commandLine(std::string& palettePath) {
    cli::CommandLine line;
    line.program = "pi1";
    line.operands = "COMMAND FILE...";
    line.maxOperands = 3;
    line.forms = {"topng IN.pi1 OUT.png", "frompng [--palette REF.pi1] IN.png OUT.pi1",
                  "check PLAYFIELD.pi1 [SHEET.pi1]"};
    line.about =
        "Turns the game's pictures into PNG files and back, and checks that a playfield is fit to play.\n"
        "frompng takes an indexed PNG exactly, and an RGB one of at most 16 colours numbered by\n"
        "REF's palette (our playfield's by default).\n";
    line.options = {{"--palette", "REF.pi1",
                     "number an RGB PNG's colours by this picture's palette (frompng)",
                     [&](const std::string& value) {
                         palettePath = value;
                         return value.empty() ? std::string("--palette wants a picture file") : std::string();
                     }}};
    line.more = "Exit status: 0 done (check: fit to play), 1 failed (check: not fit), 64 bad usage, 74 the\n"
                "report cannot be written to standard output.\n";
    return line;
}

// An indexed PNG keeps its numbers, and a paint program that saved it may have put its palette in an
// order of its own (netpbm sorts it): the floor's colour then comes back under another number, the
// figures cannot take a step, and nothing but a check would say why. "" when the floor is colour 0, or
// its colour is nowhere in the picture (a floor of another colour drawn on purpose).
std::string floorNumberNote(const std::vector<uint8_t>& file, const pi1::Palette& reference) {
    pi1::Picture picture;
    if (!pi1::decode(file, picture)) return "";
    const uint16_t floor = reference[0] & 0x0777;
    if ((picture.palette[0] & 0x0777) == floor) return "";
    std::array<bool, 16> used{};
    for (const uint8_t pixel : picture.pixels)
        used[pixel & 15] = true;
    for (size_t n = 1; n < 16; ++n) {
        if (!used[n] || (picture.palette[n] & 0x0777) != floor) continue;
        const auto rgb = pi1::rgbOf(floor);
        return "an indexed PNG keeps its own colour numbers, and in its palette the floor's colour (" +
               std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]) +
               ") is colour " + std::to_string(n) +
               ", not 0, the only colour the figures walk on; saved as RGB, it is numbered by the reference "
               "palette instead";
    }
    return "";
}

int run(const cli::CommandLine& line, const std::vector<std::string>& args, const std::string& palettePath) {
    if (args.empty()) line.refuse("no command given");
    const std::string& command = args[0];
    if (command != "topng" && command != "frompng" && command != "check")
        line.refuse("unknown command " + text::quoted(command));
    if (!palettePath.empty() && command != "frompng") line.refuse("--palette is for frompng only");
    if (command == "topng") {
        if (args.size() != 3) line.refuse("topng takes IN.pi1 OUT.png");
        const pi1::Picture picture = readPicture(args[1]);
        writeOutput(args[1], args[2], pi1::encodePng(picture));
        return 0;
    }
    if (command == "frompng") {
        if (args.size() != 3) line.refuse("frompng takes IN.png OUT.pi1");
        const pi1::Palette reference =
            palettePath.empty() ? pi1::ourPalette : readPicture(palettePath).palette;
        const std::vector<uint8_t> bytes = readInput(args[1], pngCap_bytes);
        std::string error;
        const std::vector<uint8_t> picture = pi1::decodePng(bytes, reference, error);
        if (picture.empty()) throw Failure{about(args[1]) + error};
        writeOutput(args[1], args[2], picture);
        if (const std::string note = floorNumberNote(picture, reference); !note.empty())
            std::fprintf(stderr, "pi1: %s%s\n", about(args[1]).c_str(), note.c_str());
        return 0;
    }
    if (args.size() < 2) line.refuse("check takes PLAYFIELD.pi1 [SHEET.pi1]");
    const pi1::Picture playfield = readPicture(args[1]);
    pi1::Picture sheet;
    if (args.size() == 3) sheet = readPicture(args[2]);
    const pi1::CheckReport report = pi1::checkPictures(playfield, args.size() == 3 ? &sheet : nullptr);
    errno = 0;
    for (const auto& reportLine : report.lines)
        std::printf("%s\n", reportLine.c_str());
    // A report that never arrived is neither a yes nor a no.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int code = errno;
        std::fprintf(stderr, "pi1: cannot write the report to standard output: %s\n",
                     code ? std::strerror(code) : "the write failed");
        return reportLostStatus;
    }
    return report.fitToPlay ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    files::removeUnfinishedOnSignals();
    std::string palettePath;
    const cli::CommandLine line = commandLine(palettePath);
    const std::vector<std::string> args = line.parse(argc, argv);
    try {
        return run(line, args, palettePath);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "pi1: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pi1: %s\n", e.what());
        return 1;
    }
}
