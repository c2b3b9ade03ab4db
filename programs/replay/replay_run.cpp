// One replay.
#include "replay_run.h"

#include <cstdio>
#include <unistd.h>

#include "game.h"
#include "png_shot.h"
#include "run_time.h"

namespace replay {

namespace {

// "-" is a file of that name to the replay, not standard output.
std::string asFile(const std::string& path) {
    return path == "-" ? std::string("./-") : path;
}

int refuse(const char* kind, const std::string& path, const std::string& why) {
    std::fprintf(stderr, "facetoface-replay: cannot write %s%s%s: %s\n", kind, path.empty() ? "" : " ",
                 shownName(path).c_str(), why.c_str());
    return 73;
}

// A named pipe no program reads yet is waited on, as any writer to it would, but not in silence.
std::function<void()> waitingFor(const char* kind, const std::string& path) {
    return [kind, path] {
        std::fprintf(stderr,
                     "facetoface-replay: the %s %s is a named pipe: waiting for a program to read it\n", kind,
                     shownName(path).c_str());
    };
}

} // namespace

std::string ReplayRun::fromStart(const std::string& path) const {
    return startFolder_.empty() || path.empty() || path[0] == '/' ? path : startFolder_ + "/" + path;
}

std::string ReplayRun::shotOverwrites(const std::string& path) const {
    // The GIF takes its name only as the run ends: a shot of that name would be lost under it.
    return guard::takesPlaceOf(asFile(path), kept_, {{options_.gifPath, "the GIF"}});
}

std::string ReplayRun::shotRefused(const std::string& path) const {
    const std::string what = shotOverwrites(path);
    if (what.empty() && !options_.tracePath.empty() &&
        files::sameTarget(asFile(path), asFile(options_.tracePath)))
        return "the trace";
    return what;
}

int ReplayRun::prepare() {
    Options& o = options_;
    if (const int status = script_.open(o.scriptPath); status != 0) return status;
    installed_ = pictures::installedToPlay("facetoface-replay", startFolder_);
    if (installed_.empty()) startFolder_.clear();
    kept_ = guard::pictures();
    scriptKept_ = kept_.size();
    kept_.push_back({asFile(o.scriptPath), "the script"});
    // "-" is a file of that name here too: standard output is the game's.
    const std::string trace = asFile(o.tracePath);
    if (o.gifPath == "-") o.gifPath = "./-";
    const guard::Refusal refusal = guard::refuseOutputs(
        {{"trace", o.tracePath.empty() ? "" : trace, true, o.tracePath}, {"GIF", o.gifPath, false, ""}},
        kept_);
    if (refusal) return refuse(refusal.kind, refusal.path, refusal.why);
    const int status = script_.readThrough([this](const std::string& path) {
        const std::string what = shotRefused(path);
        return what.empty() ? 0 : refuse("shot", path, "it is " + what);
    });
    if (status != 0) return status;
    if (const int failed = openOutputs(); failed != 0) return failed;
    if (!installed_.empty()) {
        std::string error;
        if (!copy_.enter(installed_, error)) {
            std::fprintf(stderr, "facetoface-replay: %s\n", error.c_str());
            return 1;
        }
        kept_[scriptKept_].path = asFile(fromStart(o.scriptPath));
    }
    return 0;
}

int ReplayRun::openOutputs() {
    const Options& o = options_;
    std::string error;
    // The GIF's place is taken at once, so that a place that cannot be written is known before the run.
    if (!o.gifPath.empty()) {
        if (!gifFile_.open(fromStart(o.gifPath), error, waitingFor("GIF", o.gifPath)))
            return refuse("GIF", o.gifPath, error);
        movie_ = std::make_unique<GifMovie>(o.gifScale ? o.gifScale : 1,
                                            [this](const uint8_t* bytes, size_t size, std::string& why) {
                                                return gifFile_.write(bytes, size, why);
                                            });
    }
    if (!o.tracePath.empty() &&
        !traceFile_.open(fromStart(o.tracePath), false, error, waitingFor("trace", o.tracePath)))
        return refuse("trace", o.tracePath, error);
    return 0;
}

void ReplayRun::play() {
    host_ = std::make_unique<host::ScriptHost>(script_.takeHeld(), this);
    if (!options_.tracePath.empty()) kept_.push_back({asFile(fromStart(options_.tracePath)), "the trace"});
    host_->idleLimit_us = script_.lastEvent_us() + idleAllowance_us;
    startRunTime(*host_, options_.heap_bytes);
    runGame();
}

bool ReplayRun::moreEvents(host::ScriptEvent& event) {
    if (script_.next(event, host_->display())) return true;
    host_->idleLimit_us = script_.lastEvent_us() + idleAllowance_us;
    return false;
}

bool ReplayRun::writeShot(const host::Display& display, const std::string& path, std::string& error) {
    // Checked again as each shot is taken: a link may have been pointed elsewhere since.
    if (const std::string what = shotOverwrites(fromStart(path)); !what.empty()) {
        error = "it is " + what;
        return false;
    }
    return replay::writeShot(display, fromStart(path), error);
}

void ReplayRun::waitBegins(uint64_t now_us, uint32_t wait_us) {
    if (traceFile_.isOpen()) traceFile_.waitBegins(now_us, wait_us);
    if (movie_) movie_->show(host_->display(), now_us);
}

void ReplayRun::idleLimitReached() {
    std::fprintf(stderr, "facetoface-replay: still running 60 s of virtual time after the last event\n");
}

void ReplayRun::finished(int status) {
    copy_.remove();
    bool written = true;
    if (traceFile_.isOpen() && !traceFile_.close()) {
        std::fprintf(stderr, "facetoface-replay: cannot write trace %s: %s\n",
                     shownName(options_.tracePath).c_str(), traceFile_.failure().c_str());
        written = false;
    }
    // An interrupted replay leaves no picture of itself.
    if (movie_ && status != 255) {
        std::string error;
        if (!movie_->finish(host_->display(), host_->now_us(), error) || !gifFile_.commit(error)) {
            std::fprintf(stderr, "facetoface-replay: cannot write GIF %s: %s\n",
                         shownName(options_.gifPath).c_str(), error.c_str());
            written = false;
        }
    }
    gifFile_.discard();
    if (!written) _exit(73);
}

} // namespace replay
