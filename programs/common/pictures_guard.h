// The files a run reads, which no output of a program may take the place of: the two pictures (by the
// game's own names for them, in the current directory, and those installed with the program, which an
// installed game plays, or plays a copy of, wherever it is started), and whatever else a program adds (a
// script). A file is told by device and inode, whatever it is called.
#pragma once

#include <string>
#include <vector>

namespace guard {

struct KeptFile {
    std::string path;
    std::string what; // as a refusal names it: "the playfield a_ringen.pi1"
};

// The sprite sheet and the playfield, of the current folder and of the installed pictures.
std::vector<KeptFile> pictures();

// What an output at `path` would take the place of, or "" if nothing kept. Paths are compared as
// files::sameFile compares them ("-" is standard output).
std::string overwrites(const std::string& path, const std::vector<KeptFile>& kept);

// The same, and then whether `path` is the place of another output of the run (`outputs`, named as
// `what`), by name or by place, made or not: of two outputs in one place, the one put there last would
// take the other's.
std::string takesPlaceOf(const std::string& path, const std::vector<KeptFile>& kept,
                         const std::vector<KeptFile>& outputs);

// An output a program is asked for.
struct Output {
    const char* kind; // "trace", as a refusal names it
    std::string path; // empty when not asked for
    // Of two outputs in one place, the one that gives way is refused, naming the other.
    bool givesWay = false;
    std::string named; // as a refusal names it, when not as `path`
};

struct Refusal {
    const char* kind = nullptr; // "standard output", or the output's
    std::string path;           // as the refusal names it; empty for standard output
    std::string why;            // "it is the playfield a_ringen.pi1"
    explicit operator bool() const { return kind != nullptr; }
};

// The rules every program holds its outputs to before it runs, checked in this order: standard output
// is none of the kept files (a sign-off line would land on it); no output, in the order given, takes a
// kept file's place; no output that gives way shares its place with another.
Refusal refuseOutputs(const std::vector<Output>& outputs, const std::vector<KeptFile>& kept);

} // namespace guard
