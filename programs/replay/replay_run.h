// One replay: the script, the pictures it plays (the folder's, or a private copy of the installed
// ones), the files it keeps of itself (a trace, a GIF, shots) and the rules they are held to, as the
// observer of the script host that plays it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gif_movie.h"
#include "installed_pictures.h"
#include "options.h"
#include "output_file.h"
#include "pictures_guard.h"
#include "script_host.h"
#include "script_source.h"
#include "trace.h"

namespace replay {

class ReplayRun : public host::ScriptObserver {
  public:
    explicit ReplayRun(Options& options) : options_(options) {}

    // Everything before the game: the script read and checked, the outputs checked and opened, the
    // pictures found. 0, or the status once a message has said why the run cannot be.
    int prepare();
    // Plays the game; the process ends with it.
    void play();

    bool moreEvents(host::ScriptEvent& event) override;
    bool writeShot(const host::Display& display, const std::string& path, std::string& error) override;
    std::string shotName(const std::string& path) override { return shownName(path); }
    void waitBegins(uint64_t now_us, uint32_t wait_us) override;
    void idleLimitReached() override;
    void finished(int status) override;

  private:
    // A file the player named, from the folder the replay was started in.
    std::string fromStart(const std::string& path) const;
    // What a shot at `path` would take the place of, or "".
    std::string shotOverwrites(const std::string& path) const;
    // The same, asked before the run, when the trace is not in its place yet (or an older one is, which
    // the run would replace): a shot of the trace's name is refused then, not once the trace is there.
    std::string shotRefused(const std::string& path) const;
    int openOutputs();

    Options& options_;
    ScriptSource script_;
    trace::TraceFile traceFile_;
    files::OutputFile gifFile_;
    std::unique_ptr<GifMovie> movie_;
    // The files a run reads, and its trace, must come through it whole: no trace or shot may take their
    // place.
    std::vector<guard::KeptFile> kept_;
    size_t scriptKept_ = 0;
    // The installed pictures played from a private copy, and the folder the replay was started in; both
    // empty when it runs where it was started.
    std::string installed_, startFolder_;
    pictures::PrivateCopy copy_;
    std::unique_ptr<host::ScriptHost> host_;
};

} // namespace replay
