// output_file_child PATH [kill]: starts writing PATH through an OutputFile, then is ended by SIGTERM before
// the file is in place, as a user's kill would end pi1; with "kill", by SIGKILL, which no program can
// clean up after, leaving its temporary file behind.
#include <csignal>
#include <cstdio>
#include <string>

#include "output_file.h"

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "kill")) return 64;
    files::removeUnfinishedOnSignals();
    files::OutputFile out;
    std::string error;
    if (!out.open(argv[1], error) || !out.write("half a picture", 14, error)) {
        std::fprintf(stderr, "output_file_child: %s\n", error.c_str());
        return 1;
    }
    std::raise(argc == 3 ? SIGKILL : SIGTERM);
    return 0;
}
