// The pictures guard, and the rules every output is held to.
#include "pictures_guard.h"

#include "installed_pictures.h"
#include "layout.h"
#include "output_file.h"

namespace guard {

// Checks where a run's outputs would land against the files it must keep and against each other,
// and words any clash for a refusal. The list built here is what a caller can pass on as the kept
// files; one lookup searches it, a second goes on to the other outputs, and the final check
// applies both to a whole set, stopping at the first clash.
std::vector<KeptFile> pictures() {
    const std::string sheet = std::string("the sprite sheet ") + layout::spriteSheetFile,
                      playfield = std::string("the playfield ") + layout::playfieldFile;
    std::vector<KeptFile> kept{{layout::spriteSheetFile, sheet}, {layout::playfieldFile, playfield}};
    // With an empty folder name the paths below would start at the root, as "/" and the file name.
    if (const std::string installed = pictures::installedFolder(); !installed.empty()) {
        kept.push_back({installed + "/" + layout::spriteSheetFile, sheet});
        kept.push_back({installed + "/" + layout::playfieldFile, playfield});
    }
    return kept;
}

std::string overwrites(const std::string& path, const std::vector<KeptFile>& kept) {
    for (const KeptFile& k : kept)
        if (files::sameFile(path, k.path)) return k.what;
    return "";
}

std::string takesPlaceOf(const std::string& path, const std::vector<KeptFile>& kept,
                         const std::vector<KeptFile>& outputs) {
    if (std::string what = overwrites(path, kept); !what.empty()) return what;
    // Equal names match at once, without asking sameTarget.
    for (const KeptFile& o : outputs)
        if (!o.path.empty() && (path == o.path || files::sameTarget(path, o.path))) return o.what;
    return "";
}

Refusal refuseOutputs(const std::vector<Output>& outputs, const std::vector<KeptFile>& kept) {
    // Catches a shell redirection onto a kept file, even when no output is asked for.
    if (const std::string what = overwrites("-", kept); !what.empty())
        return {"standard output", "", "it is " + what};
    for (const Output& o : outputs)
        if (!o.path.empty())
            if (const std::string what = overwrites(o.path, kept); !what.empty())
                return {o.kind, o.named.empty() ? o.path : o.named, "it is " + what};
    for (const Output& o : outputs) {
        if (!o.givesWay || o.path.empty()) continue;
        // Outputs are told apart by address, so two entries with equal paths still clash. If both
        // give way, the earlier one is refused.
        for (const Output& other : outputs)
            if (&other != &o && !other.path.empty() &&
                !takesPlaceOf(o.path, {}, {{other.path, other.kind}}).empty())
                return {o.kind, o.named.empty() ? o.path : o.named, std::string("it is the ") + other.kind};
    }
    return {};
}

} // namespace guard
