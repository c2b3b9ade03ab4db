// The script host.
#include "script_host.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace host {

void ScriptObserver::waitBegins(uint64_t, uint32_t) {}
void ScriptObserver::idleLimitReached() {}
void ScriptObserver::finished(int) {}

bool ScriptObserver::writeShot(const Display&, const std::string&, std::string& error) {
    error = "this program keeps no shots";
    return false;
}

std::string ScriptObserver::shotName(const std::string& path) {
    return path;
}

bool ScriptObserver::moreEvents(ScriptEvent&) {
    return false;
}

ScriptHost::ScriptHost(std::vector<ScriptEvent> events, ScriptObserver* observer)
    : events_(std::move(events)), observer_(observer) {}

const ScriptEvent* ScriptHost::peek() {
    if (next_ < events_.size()) return &events_[next_];
    if (!pulled_ && moreEvents_ && observer_) {
        ScriptEvent e;
        if (observer_->moreEvents(e))
            pulled_ = std::move(e);
        else
            moreEvents_ = false;
    }
    return pulled_ ? &*pulled_ : nullptr;
}

void ScriptHost::pop() {
    if (next_ < events_.size())
        ++next_;
    else
        pulled_.reset();
}

void ScriptHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    for (const ScriptEvent* due = peek(); due && due->time_us <= deadline_us; due = peek()) {
        // A later byte has not arrived yet, and a shot is taken once the bytes before it are in.
        if (!arrived.empty() && (due->time_us > now_ || due->kind != ScriptEvent::Byte || arrived.full()))
            return;
        const ScriptEvent e = *due;
        pop();
        if (e.time_us > now_) now_ = e.time_us;
        if (e.kind == ScriptEvent::Byte) {
            arrived.add(now_, e.byte);
            continue;
        }
        // A host observed by nobody keeps no shots, and makes no call through the observer's table: a
        // test's child under an open-file limit of a few would find the sanitizer's check of such a call
        // unable to open what it reads.
        std::string error = "this program keeps no shots";
        if (!observer_ || !observer_->writeShot(display_, e.path, error)) {
            std::fprintf(stderr, "facetoface-replay: cannot write shot %s: %s\n",
                         (observer_ ? observer_->shotName(e.path) : e.path).c_str(), error.c_str());
            display_.endRun(73);
        }
    }
    if (!arrived.empty()) return;
    if (idleLimit_us && deadline_us > *idleLimit_us) {
        now_ = std::max(now_, *idleLimit_us);
        if (observer_) observer_->idleLimitReached();
        display_.endRun(124);
    }
    if (deadline_us > now_) now_ = deadline_us;
}

uint64_t ScriptHost::waitBegins(uint32_t duration_us) {
    if (observer_) observer_->waitBegins(now_, duration_us);
    return now_;
}

void ScriptHost::finish(int status) {
    if (observer_) observer_->finished(status);
}

} // namespace host
