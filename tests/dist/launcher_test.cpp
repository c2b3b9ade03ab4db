// The facetoface launcher of an installed game, for a player who may not write the installed pictures:
// the folder it plays their copy in, what it does with whatever it finds in that folder's way (left
// there by an earlier run, a crash, or another user), signals while it copies, and the game it then
// starts there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"
#include "xsession.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

const std::vector<std::string> pictureNames = {"a_sprita.pi1", "a_ringen.pi1"};

// One installation for every test of this file's process, its pictures read-only: nobody may write
// them, so that the launcher must play a copy whoever runs it, root too.
const std::string& installedPrefix() {
    static ScratchDir scratch;
    static const std::string prefix = scratch.file("prefix");
    static const bool installed = [] {
        const auto r = testing_support::runProcess(
            {testing_support::toolOnPath("cmake"), "--install", FTF_BINARY_DIR, "--prefix", prefix}, ".");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& name : pictureNames)
            chmod((prefix + "/share/facetoface/" + name).c_str(), 0444);
        return r.status == 0;
    }();
    EXPECT_TRUE(installed);
    return prefix;
}

std::string launcher() {
    return installedPrefix() + "/bin/facetoface";
}

std::vector<uint8_t> installedPicture(const std::string& name) {
    return testing_support::readBytes(installedPrefix() + "/share/facetoface/" + name);
}

// The launcher's surroundings: the folders its variables may name, all under one scratch folder, and a
// file of the player's that nothing may write through.
struct Scene {
    ScratchDir scratch;
    std::string cache = scratch.file("cache"), home = scratch.file("home"), runtime = scratch.file("run"),
                tmp = scratch.file("tmp"), notes = scratch.file("notes.txt");
    // Each variable's value; one left out is unset.
    std::vector<std::pair<std::string, std::string>> variables = {
        {"XDG_CACHE_HOME", cache}, {"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmp}};

    Scene() {
        for (const std::string& folder : {home, runtime, tmp})
            fs::create_directory(folder);
        std::ofstream(notes) << "the player's notes\n";
    }
    void set(const std::string& variable, const std::string& value) {
        for (auto& [name, v] : variables)
            if (name == variable) v = value;
    }
    void unset(const std::string& variable) {
        std::erase_if(variables, [&](const auto& v) { return v.first == variable; });
    }
    std::string copyIn(const std::string& place) const { return place + "/facetoface"; }

    // A command the launcher is run under (a shell that sets a limit, a namespace), or nothing.
    std::vector<std::string> under;

    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = under;
        for (const std::string& word : {testing_support::toolOnPath("env"), std::string("-i"),
                                        "PATH=" + std::string(std::getenv("PATH"))})
            argv.push_back(word);
        for (const auto& [name, value] : variables)
            argv.push_back(name + "=" + value);
        argv.push_back(launcher());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    testing_support::ProcessResult run(const std::vector<std::string>& arguments = {"--version"}) const {
        return testing_support::runProcess(command(arguments), scratch.path());
    }
};

// The folder holds the two pictures as installed, whole, this user's, playable (a write bit set), and
// nothing else: no temporary file is left.
::testing::AssertionResult holdsTheCopy(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    if (found != std::vector<std::string>{"a_ringen.pi1", "a_sprita.pi1"}) {
        std::string listing;
        for (const auto& name : found)
            listing += " '" + name + "'";
        return ::testing::AssertionFailure() << folder << " holds" << listing;
    }
    for (const std::string& name : pictureNames) {
        const std::string path = folder + "/" + name;
        struct stat s {};
        if (lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_uid != geteuid() ||
            !(s.st_mode & S_IWUSR) || (s.st_mode & (S_IWGRP | S_IWOTH)))
            return ::testing::AssertionFailure() << path << " is not a private file of this user's";
        if (testing_support::readBytes(path) != installedPicture(name))
            return ::testing::AssertionFailure() << path << " is not the installed picture";
    }
    return ::testing::AssertionSuccess();
}

bool holdsNoPicture(const std::string& folder) {
    std::error_code ec;
    for (const std::string& name : pictureNames)
        if (fs::is_regular_file(folder + "/" + name, ec)) return false;
    return true;
}

struct PlaceCase {
    const char* name;
    std::function<void(Scene&)> arrange;
    // Where the copy is played from: "cache", "home" (its .cache), "runtime", "fresh" (a new folder
    // under TMPDIR, gone once the launcher has ended), or "" for nowhere.
    std::string played;
    int status;
    const char* message; // what standard error holds (a part of it); "" for nothing at all
};

class LauncherPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(LauncherPlaces, PlaysTheCopyInTheFirstFitPlace) {
    const PlaceCase& c = GetParam();
    Scene scene;
    c.arrange(scene);
    if (IsSkipped()) return;
    const auto r = scene.run();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (std::string(c.message).empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.status == 0 ? std::string("facetoface ") + FTF_VERSION + "\n" : "");
    const std::vector<std::pair<std::string, std::string>> places = {
        {"cache", scene.copyIn(scene.cache)},
        {"home", scene.copyIn(scene.home + "/.cache")},
        {"runtime", scene.copyIn(scene.runtime)}};
    for (const auto& [place, folder] : places)
        if (place == c.played)
            EXPECT_TRUE(holdsTheCopy(folder));
        else
            EXPECT_TRUE(holdsNoPicture(folder)) << folder;
    // A fresh folder goes once the game has ended; no other is ever made there.
    EXPECT_TRUE(testing_support::XSession::waitUntil(5, [&] { return fs::is_empty(scene.tmp); }));
    EXPECT_EQ(testing_support::readText(scene.notes), "the player's notes\n");
}

// Makes the cache's copy folder, as this user's own and private, as a run before left it.
void madeBefore(Scene& scene) {
    fs::create_directories(scene.copyIn(scene.cache));
    chmod(scene.copyIn(scene.cache).c_str(), 0700);
}

// The cache's folder on a file system of 8 KiB, in a mount namespace of the launcher's own; a machine
// that gives no such namespace skips the case.
void onAFullDisk(Scene& s) {
    fs::create_directory(s.cache);
    const std::string unshare = testing_support::toolOnPath("unshare");
    // Root needs no user namespace for it (and gets none in a chroot).
    const std::vector<std::string> namespaced =
        geteuid() == 0 ? std::vector<std::string>{unshare, "--mount", "--"}
                       : std::vector<std::string>{unshare, "--user", "--map-root-user", "--mount", "--"};
    std::vector<std::string> probe = namespaced;
    probe.insert(probe.end(),
                 {testing_support::toolOnPath("sh"), "-c", "mount -t tmpfs -o size=8k none \"$0\"", s.cache});
    if (unshare.empty() || testing_support::runProcess(probe, s.scratch.path()).status != 0)
        GTEST_SKIP() << "no mount namespace of our own here";
    s.under = namespaced;
    s.under.insert(s.under.end(), {testing_support::toolOnPath("sh"), "-c",
                                   "mount -t tmpfs -o size=8k none \"$0\" && exec \"$@\"", s.cache});
}

const PlaceCase placeCases[] = {
    {"CacheMadeWhereMissing", [](Scene&) {}, "cache", 0, ""},
    {"HomeCacheWhenTheCacheVariableIsAFile", [](Scene& s) { std::ofstream(s.cache) << "a file\n"; }, "home",
     0, ""},
    {"HomeCacheWhenTheCacheVariableIsRelative", [](Scene& s) { s.set("XDG_CACHE_HOME", "cache"); }, "home", 0,
     ""},
    {"RuntimeFolderWithoutAHome",
     [](Scene& s) {
         s.unset("XDG_CACHE_HOME");
         s.unset("HOME");
     },
     "runtime", 0, ""},
    {"RuntimeFolderWithAnEmptyHome",
     [](Scene& s) {
         s.unset("XDG_CACHE_HOME");
         s.set("HOME", "");
     },
     "runtime", 0, ""},
    // A system account's home, as Debian gives one: nothing is made there, not even the home itself.
    {"RuntimeFolderWithAMissingHome",
     [](Scene& s) {
         s.unset("XDG_CACHE_HOME");
         s.set("HOME", s.scratch.file("nonexistent"));
     },
     "runtime", 0, ""},
    {"FreshFolderWithNothingElse",
     [](Scene& s) {
         s.unset("XDG_CACHE_HOME");
         s.unset("HOME");
         s.unset("XDG_RUNTIME_DIR");
     },
     "fresh", 0, ""},
    {"NoFolderAtAll",
     [](Scene& s) {
         s.unset("XDG_CACHE_HOME");
         s.unset("HOME");
         s.set("XDG_RUNTIME_DIR", s.scratch.file("gone"));
         s.set("TMPDIR", s.scratch.file("gone"));
     },
     "", 71, "facetoface: found no folder to hold a copy of the pictures"},
    // A copy that cannot be written where the folder is fit says why.
    {"FullDiskNamed", onAFullDisk, "home", 0,
     "/cache/facetoface: a copy cannot be written there: No space left on device\n"},
    {"FileSizeLimitNamed",
     [](Scene& s) {
         s.under = {testing_support::toolOnPath("sh"), "-c", "ulimit -f 16 && exec \"$@\"", "sh"};
     },
     "", 71,
     "/cache/facetoface: a copy cannot be written there: the file size limit (ulimit -f) is below a "
     "picture's 32,034 bytes\n"},
    // States an earlier run, a crash or a careless hand left: repaired where the folder is the
    // player's own, named where it is not, and never written through or waited on.
    {"StaleCopyRefreshed",
     [](Scene& s) {
         madeBefore(s);
         std::ofstream(s.copyIn(s.cache) + "/a_ringen.pi1") << "an older playfield";
     },
     "cache", 0, ""},
    {"ReadOnlyCopyMadePlayable",
     [](Scene& s) {
         madeBefore(s);
         for (const std::string& name : pictureNames) {
             testing_support::writeBytes(s.copyIn(s.cache) + "/" + name, installedPicture(name));
             chmod((s.copyIn(s.cache) + "/" + name).c_str(), 0444);
         }
     },
     "cache", 0, ""},
    {"PipeAtAPictureReplaced",
     [](Scene& s) {
         madeBefore(s);
         ASSERT_EQ(mkfifo((s.copyIn(s.cache) + "/a_ringen.pi1").c_str(), 0600), 0);
     },
     "cache", 0, ""},
    {"LinkAtAPictureReplacedNotFollowed",
     [](Scene& s) {
         madeBefore(s);
         fs::create_symlink(s.notes, s.copyIn(s.cache) + "/a_ringen.pi1");
         fs::create_symlink(s.notes, s.copyIn(s.cache) + "/a_sprita.pi1");
     },
     "cache", 0, ""},
    {"FolderOthersMayWriteMadePrivate",
     [](Scene& s) {
         madeBefore(s);
         fs::create_symlink(s.notes, s.copyIn(s.cache) + "/a_ringen.pi1");
         chmod(s.copyIn(s.cache).c_str(), 0777);
     },
     "cache", 0, ""},
    {"FolderAtAPictureNamed",
     [](Scene& s) {
         madeBefore(s);
         fs::create_directory(s.copyIn(s.cache) + "/a_ringen.pi1");
         std::ofstream(s.copyIn(s.cache) + "/a_ringen.pi1/kept") << "kept\n";
     },
     "home", 0, "a_ringen.pi1 there is a folder"},
    {"FileAtTheFolderNamed",
     [](Scene& s) {
         fs::create_directory(s.cache);
         std::ofstream(s.copyIn(s.cache)) << "a file\n";
     },
     "home", 0, "/cache/facetoface: it is not a folder"},
    {"LinkToAFolderElsewhereNamed",
     [](Scene& s) {
         fs::create_directory(s.cache);
         fs::create_symlink(s.scratch.file("missing"), s.copyIn(s.cache));
     },
     "home", 0, "/cache/facetoface: it is not a folder"},
};

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherPlaces, ::testing::ValuesIn(placeCases),
                         testing_support::caseName);

// Another user's folder at the copy's place, open to all, with a link to the player's notes planted in
// it: the launcher writes nothing there and names it. Only root can make a folder another user owns.
TEST(Launcher, LeavesAFolderOfAnotherUserAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    Scene scene;
    madeBefore(scene);
    const std::string planted = scene.copyIn(scene.cache);
    fs::create_symlink(scene.notes, planted + "/a_ringen.pi1");
    chmod(planted.c_str(), 0777);
    ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((planted + "/a_ringen.pi1").c_str(), 65534, 65534), 0);
    const auto r = scene.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(planted + ": it belongs to another user"), std::string::npos) << r.err;
    EXPECT_TRUE(holdsTheCopy(scene.copyIn(scene.home + "/.cache")));
    EXPECT_TRUE(fs::is_symlink(planted + "/a_ringen.pi1"));
    EXPECT_FALSE(fs::exists(planted + "/a_sprita.pi1"));
    EXPECT_EQ(testing_support::readText(scene.notes), "the player's notes\n");
}

// A signal while the copy is being written (sent by a cat that stands in for the real one, in the
// middle of the copy) ends the launcher as the game ends on one, and leaves no temporary file.
struct SignalCase {
    const char* name;
    const char* signal; // as kill -s names it
};

class LauncherSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(LauncherSignals, EndWith255AndLeaveNothingHalfDone) {
    Scene scene;
    const std::string shims = scene.scratch.file("shims");
    fs::create_directory(shims);
    std::ofstream(shims + "/cat") << "#!/bin/sh\nkill -s " << GetParam().signal << " $PPID\nexec "
                                  << testing_support::toolOnPath("cat") << " \"$@\"\n";
    chmod((shims + "/cat").c_str(), 0755);
    std::vector<std::string> argv = scene.command({"--version"});
    argv[2] = "PATH=" + shims + ":" + std::getenv("PATH");
    const auto r = testing_support::runProcess(argv, scene.scratch.path());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string folder = scene.copyIn(scene.cache);
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_TRUE(entry.path().filename() == "a_sprita.pi1" &&
                    testing_support::readBytes(entry.path()) == installedPicture("a_sprita.pi1"))
            << entry.path() << " is left";
}

const SignalCase signalCases[] = {{"Interrupt", "INT"}, {"Terminate", "TERM"}, {"HangUp", "HUP"}};
INSTANTIATE_TEST_SUITE_P(Launcher, LauncherSignals, ::testing::ValuesIn(signalCases),
                         testing_support::caseName);

// The game itself, played from a fresh folder when the player has no other: the window shows the
// installed pictures, and the folder is gone once the window is closed. Without a folder for runtime
// files, no line of a library's reaches the player's terminal while the window opens.
TEST(Launcher, PlaysFromAFreshFolderAndRemovesIt) {
    testing_support::XSession x;
    Scene scene;
    scene.unset("XDG_CACHE_HOME");
    scene.unset("HOME");
    scene.unset("XDG_RUNTIME_DIR");
    scene.variables.emplace_back("DISPLAY", x.display());
    // SDL asks the Wayland library first, which says on standard error that it has no runtime folder.
    scene.variables.emplace_back("SDL_VIDEODRIVER", "wayland,x11");
    testing_support::Background game(scene.command({}), scene.scratch.path());
    const unsigned long window = x.waitForWindow(game.pid(), 20);
    ASSERT_NE(window, 0u) << game.err();
    std::vector<fs::path> fresh;
    for (const auto& entry : fs::directory_iterator(scene.tmp))
        fresh.push_back(entry.path());
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(holdsTheCopy(fresh[0].string()));
    EXPECT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game.wait(20), 0) << game.err();
    EXPECT_EQ(game.out(), "Thanks for playing Face to Face!\r\n");
    EXPECT_EQ(game.err(), "");
    EXPECT_TRUE(testing_support::XSession::waitUntil(5, [&] { return fs::is_empty(scene.tmp); }));
}

// A folder with one picture of the player's and not the other plays the installed pictures, as one with
// none does, and both commands say so, so that a playfield left without its sprite sheet is not a puzzle.
TEST(Launcher, OnePictureOfThePlayersOwnIsNamedAndTheInstalledOnesPlayed) {
    for (const std::string& name : pictureNames) {
        SCOPED_TRACE(name);
        Scene scene;
        testing_support::writeBytes(scene.scratch.file(name), installedPicture(name));
        const std::string says = "this folder holds " + name +
                                 " but not the other picture: playing the installed "
                                 "pictures\n";
        const auto game = scene.run();
        EXPECT_EQ(game.status, 0);
        EXPECT_EQ(game.err, "facetoface: " + says);
        EXPECT_TRUE(holdsTheCopy(scene.copyIn(scene.cache)));
        std::ofstream(scene.scratch.file("esc.txt")) << "0 down esc\n";
        const auto replay = testing_support::runProcess(
            {installedPrefix() + "/bin/facetoface-replay", "esc.txt"}, scene.scratch.path());
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(replay.out, "Thanks for playing Face to Face!\r\n");
        EXPECT_EQ(replay.err, "facetoface-replay: " + says);
    }
}
} // namespace

namespace {

// The installed pictures, and the copy the launcher plays, are what the run reads wherever it is
// started: no trace, recording, GIF or shot may take their place, by any name.
TEST(Launcher, NoOutputTakesThePlaceOfTheInstalledPictures) {
    const std::string installed = installedPrefix() + "/share/facetoface/";
    Scene scene;
    const std::string copy = scene.copyIn(scene.cache) + "/";
    const std::string shot = scene.scratch.file("shot.txt");
    std::ofstream(shot) << "0 shot " << installed << "a_ringen.pi1\n10 down esc\n";
    ASSERT_EQ(scene.run().status, 0) << "the copy made";
    const std::string sheet = "it is the sprite sheet a_sprita.pi1\n",
                      playfield = "it is the playfield a_ringen.pi1\n";
    struct Case {
        bool replay; // or the launcher
        std::vector<std::string> args;
        std::string refusal, what;
    };
    const Case cases[] = {
        {false, {"--trace", installed + "a_ringen.pi1"}, "facetoface: cannot write trace ", playfield},
        {false, {"--record", installed + "a_sprita.pi1"}, "facetoface: cannot write recording ", sheet},
        {false, {"--record", copy + "a_ringen.pi1"}, "facetoface: cannot write recording ", playfield},
        {true,
         {"--trace", installed + "a_ringen.pi1", shot},
         "facetoface-replay: cannot write trace ",
         playfield},
        {true, {"--gif", installed + "a_sprita.pi1", shot}, "facetoface-replay: cannot write GIF ", sheet},
        {true, {shot}, "facetoface-replay: cannot write shot ", playfield},
    };
    std::vector<std::vector<uint8_t>> pictures;
    for (const std::string& name : pictureNames)
        pictures.push_back(installedPicture(name));
    for (const Case& c : cases) {
        SCOPED_TRACE((c.replay ? "replay " : "launcher ") + c.args[0]);
        std::vector<std::string> argv = scene.command({});
        if (c.replay) argv.back() = installedPrefix() + "/bin/facetoface-replay";
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testing_support::runProcess(argv, scene.scratch.path());
        EXPECT_EQ(r.status, 73) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.refusal) && r.err.ends_with(c.what)) << r.err;
        for (size_t i = 0; i < pictureNames.size(); ++i)
            EXPECT_EQ(installedPicture(pictureNames[i]), pictures[i]) << pictureNames[i];
    }
    EXPECT_TRUE(holdsTheCopy(scene.copyIn(scene.cache)));
}

} // namespace
