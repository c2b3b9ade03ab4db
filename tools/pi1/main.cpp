// pi1: a command for people who make pictures for the game.
//   pi1 topng IN.pi1 OUT.png                  an indexed PNG of the picture's 16 colours, indexes kept
//   pi1 frompng [--palette REF.pi1] IN.png OUT.pi1
//                                             back to a picture file: an indexed PNG exactly; an RGB one
//                                             of <= 16 colours numbered by REF's palette (our playfield's
//                                             by default)
//   pi1 check PLAYFIELD.pi1 [SHEET.pi1]       is it fit to play? status 0 if so, 1 if not
// Every failure says why on standard error, ends with status 1 and leaves no output file behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "pi1_codec.h"
#include "png_io.h"

namespace {

struct Failure {
    std::string message;
};

std::vector<uint8_t> readInput(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw Failure{path + ": is a directory, not a file"};
    std::vector<uint8_t> bytes;
    std::string error;
    if (!pi1::readFile(path, bytes, error)) throw Failure{error};
    return bytes;
}

pi1::Picture readPicture(const std::string& path) {
    const std::vector<uint8_t> bytes = readInput(path);
    pi1::Picture picture;
    if (!pi1::decode(bytes, picture))
        throw Failure{path + ": " + std::to_string(bytes.size()) +
                      " bytes, too short for a picture file of 32,034 bytes"};
    return picture;
}

// Written beside the destination and renamed over it only when complete, so that a failure leaves
// neither a partial file nor a damaged older one.
void writeOutput(const std::string& input, const std::string& path, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && std::filesystem::equivalent(input, path, ec))
        throw Failure{path + ": is the input file; give the output another name"};
    if (bytes.empty()) throw Failure{path + ": nothing to write"};
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw Failure{path + ": " + std::strerror(errno)};
    // mkstemp makes the file private; the picture gets the mode any new file of the user's would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(0666 & ~mask));
    close(fd);
    std::string error;
    if (!pi1::writeFile(temporary, bytes, error)) {
        std::remove(temporary.c_str());
        throw Failure{path + ": cannot be written"};
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::remove(temporary.c_str());
        throw Failure{path + ": " + reason};
    }
}

int usage() {
    std::fprintf(stderr, "usage: pi1 topng IN.pi1 OUT.png\n"
                         "       pi1 frompng [--palette REF.pi1] IN.png OUT.pi1\n"
                         "       pi1 check PLAYFIELD.pi1 [SHEET.pi1]\n");
    return 2;
}

int run(std::vector<std::string> args) {
    if (args.size() == 3 && args[0] == "topng") {
        const pi1::Picture picture = readPicture(args[1]);
        writeOutput(args[1], args[2], pi1::encodePng(picture));
        return 0;
    }
    if (!args.empty() && args[0] == "frompng") {
        pi1::Palette reference = pi1::ourPalette;
        if (args.size() == 5 && args[1] == "--palette") {
            reference = readPicture(args[2]).palette;
            args.erase(args.begin() + 1, args.begin() + 3);
        }
        if (args.size() != 3) return usage();
        const std::vector<uint8_t> bytes = readInput(args[1]);
        std::string error;
        const std::vector<uint8_t> picture = pi1::decodePng(bytes, reference, error);
        if (picture.empty()) throw Failure{args[1] + ": " + error};
        writeOutput(args[1], args[2], picture);
        return 0;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "check") {
        const pi1::Picture playfield = readPicture(args[1]);
        pi1::Picture sheet;
        if (args.size() == 3) sheet = readPicture(args[2]);
        const pi1::CheckReport report = pi1::checkPictures(playfield, args.size() == 3 ? &sheet : nullptr);
        for (const auto& line : report.lines)
            std::printf("%s\n", line.c_str());
        return report.fitToPlay ? 0 : 1;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "pi1: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pi1: %s\n", e.what());
        return 1;
    }
}
