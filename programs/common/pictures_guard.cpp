// The pictures guard, and where the installed pictures are.
#include "pictures_guard.h"

#include <filesystem>

#include "layout.h"
#include "output_file.h"

namespace guard {

namespace fs = std::filesystem;

std::string installedPictures() {
    std::error_code error;
    const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error) return "";
    // The prefix is above bin/ or games/, or above libexec/facetoface/.
    for (const fs::path& prefix : {folder.parent_path(), folder.parent_path().parent_path()})
        for (const char* share : {"share/games/facetoface", "share/facetoface"}) {
            const fs::path pictures = prefix / share;
            if (fs::is_regular_file(pictures / layout::spriteSheetFile, error) &&
                fs::is_regular_file(pictures / layout::playfieldFile, error))
                return pictures.string();
        }
    return "";
}

std::vector<KeptFile> pictures() {
    const std::string sheet = std::string("the sprite sheet ") + layout::spriteSheetFile,
                      playfield = std::string("the playfield ") + layout::playfieldFile;
    std::vector<KeptFile> kept{{layout::spriteSheetFile, sheet}, {layout::playfieldFile, playfield}};
    if (const std::string installed = installedPictures(); !installed.empty()) {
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

} // namespace guard
