// The pictures guard.
#include "pictures_guard.h"

#include "layout.h"
#include "output_file.h"

namespace guard {

// Pairs each picture's path with its refusal wording; overwrites searches such a list in order,
// and the first match supplies the wording.
std::vector<KeptFile> pictures() {
    return {{layout::spriteSheetFile, std::string("the sprite sheet ") + layout::spriteSheetFile},
            {layout::playfieldFile, std::string("the playfield ") + layout::playfieldFile}};
}

std::string overwrites(const std::string& path, const std::vector<KeptFile>& kept) {
    // sameFile is false when either file is missing, so an output name not made yet matches
    // nothing here.
    for (const KeptFile& k : kept)
        if (files::sameFile(path, k.path)) return k.what;
    return "";
}

} // namespace guard
