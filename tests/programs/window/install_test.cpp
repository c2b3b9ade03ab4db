// Installing, as a packager does it: cmake --install into a prefix of its own puts every piece where
// GNUInstallDirs says (and into /usr where a game's pieces go), the desktop entry and the metainfo pass
// their validators, the manual pages format without a warning, and the facetoface launcher plays the
// installed pictures from an empty folder, a player's own from a folder that holds both, whatever the
// folder is called. The .deb holds the same pieces and passes lintian.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support.h"
#include "xsession.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Background;
using testing_support::XSession;

const std::string signOff = "Thanks for playing Face to Face!\r\n";
const std::string appId = "io.github.facetoface.facetoface";

// One installation for every test of this file's process, in a prefix named as unkindly as the
// launcher must bear.
const std::string& installedPrefix() {
    static testing_support::ScratchDir scratch;
    static const std::string prefix = scratch.file("pre fix 'q' \"$(touch pwned)\"");
    static const bool installed = [] {
        const auto r = testing_support::runProcess(
            {testing_support::toolOnPath("cmake"), "--install", FTF_BINARY_DIR, "--prefix", prefix}, ".");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0;
    }();
    EXPECT_TRUE(installed);
    return prefix;
}

std::string launcher() {
    return installedPrefix() + "/bin/facetoface";
}

TEST(Install, PutsEveryPieceInItsPlace) {
    const std::string p = installedPrefix();
    for (const std::string& file : std::vector<std::string>{
             "bin/facetoface", "libexec/facetoface/facetoface", "share/facetoface/a_sprita.pi1",
             "share/facetoface/a_ringen.pi1", "share/applications/" + appId + ".desktop",
             "share/metainfo/" + appId + ".metainfo.xml", "share/icons/hicolor/48x48/apps/facetoface.png",
             "share/icons/hicolor/256x256/apps/facetoface.png", "share/man/man6/facetoface.6.gz",
             "share/man/man6/facetoface-replay.6.gz", "share/man/man6/pi1.6.gz", "bin/facetoface-replay",
             "bin/pi1", "bin/facetoface-server", "share/man/man6/facetoface-server.6.gz",
             "share/doc/facetoface/copyright", "share/doc/facetoface/changelog.gz"})
        EXPECT_TRUE(fs::is_regular_file(p + "/" + file)) << file;
    for (const std::string program : {"bin/facetoface", "libexec/facetoface/facetoface",
                                      "bin/facetoface-replay", "bin/pi1", "bin/facetoface-server"})
        EXPECT_EQ(access((p + "/" + program).c_str(), X_OK), 0) << program;
    // The pictures are the build's own, byte for byte.
    for (const std::string name : {"a_sprita.pi1", "a_ringen.pi1"})
        EXPECT_EQ(testing_support::readBytes(p + "/share/facetoface/" + name),
                  testing_support::readBytes(std::string(FTF_DATA_DIR) + "/" + name));
    int width = 0, height = 0;
    for (const int size : {48, 256}) {
        const std::string icon = p + "/share/icons/hicolor/" + std::to_string(size) + "x" +
                                 std::to_string(size) + "/apps/facetoface.png";
        EXPECT_FALSE(testing_support::readRgbPng(icon, &width, &height).empty()) << icon;
        EXPECT_EQ(width, size);
        EXPECT_EQ(height, size);
    }
}

TEST(Install, DesktopEntryMetainfoAndManualPageValidate) {
    const std::string p = installedPrefix();
    const auto desktop = testing_support::runProcess({testing_support::toolOnPath("desktop-file-validate"),
                                                      p + "/share/applications/" + appId + ".desktop"},
                                                     ".");
    EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
    EXPECT_EQ(desktop.out + desktop.err, "");
    const auto metainfo =
        testing_support::runProcess({testing_support::toolOnPath("appstreamcli"), "validate", "--no-net",
                                     p + "/share/metainfo/" + appId + ".metainfo.xml"},
                                    ".");
    EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;
    // Each manual page formats without a warning; the game's names every option and the failure codes.
    for (const std::string page : {"facetoface", "facetoface-replay", "pi1", "facetoface-server"}) {
        testing_support::ScratchDir dir;
        const auto unpacked = testing_support::runProcess(
            {testing_support::toolOnPath("gzip"), "-dc", p + "/share/man/man6/" + page + ".6.gz"}, ".");
        ASSERT_EQ(unpacked.status, 0) << page << unpacked.err;
        std::ofstream(dir.file(page + ".6")) << unpacked.out;
        const auto manual = testing_support::runProcess(
            {testing_support::toolOnPath("groff"), "-man", "-Tutf8", "-ww", "-z", dir.file(page + ".6")},
            ".");
        EXPECT_EQ(manual.status, 0) << page;
        EXPECT_EQ(manual.err, "") << page;
        if (page != "facetoface") continue;
        for (const char* word :
             {"fullscreen", "scale", "integer", "help", "version", "Runtime error", ".B 203"})
            EXPECT_NE(unpacked.out.find(word), std::string::npos) << word;
    }
    // The server's unit starts the installed server, the prefix quoted as systemd reads it.
    std::string quoted = p + "/bin/facetoface-server";
    for (size_t at = 0; (at = quoted.find('"', at)) != std::string::npos; at += 2)
        quoted.insert(at, 1, '\\');
    const std::string unit = testing_support::readText(p + "/lib/systemd/system/facetoface-server.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + quoted + "\" --listen "), std::string::npos) << unit;
    // The window's class is the one the desktop entry names, so that a dock ties the two together.
    std::ifstream entry(p + "/share/applications/" + appId + ".desktop");
    const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nStartupWMClass=facetoface\n"), std::string::npos) << text;
}

// systemd finds nothing to complain of in the server's unit (in a plain prefix: systemd refuses a
// program's name with some of the characters the prefix above holds).
TEST(Install, TheServersUnitPassesSystemdsCheck) {
    testing_support::ScratchDir scratch;
    const std::string prefix = scratch.file("prefix");
    const auto installed = testing_support::runProcess(
        {testing_support::toolOnPath("cmake"), "--install", FTF_BINARY_DIR, "--prefix", prefix}, ".");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string unit = prefix + "/lib/systemd/system/facetoface-server.service";
    EXPECT_NE(
        testing_support::readText(unit).find("\nExecStart=" + prefix + "/bin/facetoface-server --listen "),
        std::string::npos);
    // The template's instance, one of several servers behind HAProxy, is checked as systemd would run it.
    const std::string instance = scratch.file("facetoface-server@b-8081.service");
    fs::copy_file(prefix + "/lib/systemd/system/facetoface-server@.service", instance);
    EXPECT_NE(testing_support::readText(instance).find(" " + prefix + "/bin/facetoface-server %i\n"),
              std::string::npos);
    setenv("MANPATH", (prefix + "/share/man").c_str(), 1);
    for (const std::string& checked : {unit, instance}) {
        const auto verified = testing_support::runProcess(
            {testing_support::toolOnPath("systemd-analyze"), "verify", checked}, ".");
        EXPECT_EQ(verified.status, 0) << checked << verified.out << verified.err;
        EXPECT_EQ(verified.out + verified.err, "") << checked;
    }
    unsetenv("MANPATH");
}

// Into /usr the commands go to /usr/games and the pictures to /usr/share/games, where Debian puts a game's,
// the launcher there finds both, and the manual names the folder they are in.
TEST(Install, IntoUsrLaysOutAGame) {
    testing_support::ScratchDir root;
    const auto r = testing_support::runProcess({testing_support::toolOnPath("env"), "DESTDIR=" + root.path(),
                                                testing_support::toolOnPath("cmake"), "--install",
                                                FTF_BINARY_DIR, "--prefix", "/usr"},
                                               ".");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string usr = root.path() + "/usr/";
    for (const char* file :
         {"games/facetoface", "games/facetoface-replay", "games/pi1", "games/facetoface-server",
          "libexec/facetoface/facetoface", "share/games/facetoface/a_sprita.pi1",
          "share/games/facetoface/a_ringen.pi1", "share/man/man6/pi1.6.gz"})
        EXPECT_TRUE(fs::is_regular_file(usr + file)) << file;
    for (const char* nothing : {"bin", "share/facetoface"})
        EXPECT_FALSE(fs::exists(usr + nothing)) << nothing;
    // Every place in /usr/share the game's manual names is one this installation made.
    const auto manual = testing_support::runProcess(
        {testing_support::toolOnPath("gzip"), "-dc", usr + "share/man/man6/facetoface.6.gz"}, ".");
    ASSERT_EQ(manual.status, 0) << manual.err;
    size_t places = 0;
    for (size_t at = 0; (at = manual.out.find("/usr/share/", at)) != std::string::npos; ++places) {
        const size_t end = manual.out.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_.-", at);
        const std::string place = manual.out.substr(at, end - at);
        EXPECT_TRUE(fs::exists(root.path() + place)) << place;
        at = end;
    }
    EXPECT_GT(places, 0u);
    // Moved out of /usr whole, the launcher still finds the program and the pictures beside it (with
    // either missing it would not get as far as the version).
    testing_support::ScratchDir empty;
    const auto version = testing_support::runProcess({usr + "games/facetoface", "--version"}, empty.path());
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("facetoface ") + FTF_VERSION + "\n");
}

// Options and exit statuses pass through the launcher unchanged.
TEST(Install, LauncherPassesOptionsAndStatusThrough) {
    testing_support::ScratchDir empty;
    const auto version = testing_support::runProcess({launcher(), "--version"}, empty.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("facetoface ") + FTF_VERSION + "\n");
    const auto wrong = testing_support::runProcess({launcher(), "--bogus"}, empty.path());
    EXPECT_EQ(wrong.status, 64);
    EXPECT_NE(wrong.err.find("unknown option --bogus"), std::string::npos) << wrong.err;
}

// The launcher runs the game where the installed pictures are, but the files a player names for
// --record and --trace are named from the player's folder, whatever its name ends in: a folder of that
// name there is what the game refuses to write over, naming it in full (escaped, as every name).
TEST(Install, LauncherNamesRecordingsFromThePlayersFolder) {
    testing_support::ScratchDir scratch;
    struct Named {
        std::vector<std::string> arguments;
        std::string file, kind;
    };
    const Named named[] = {{{"--record", "game.txt"}, "game.txt", "recording"},
                           {{"--trace=live.jsonl"}, "live.jsonl", "trace"}};
    for (const std::string folder : {"plain", "ends in a newline\n\n"})
        for (const Named& n : named) {
            const std::string here = scratch.file(folder);
            fs::create_directories(here + "/" + n.file);
            std::vector<std::string> argv{launcher()};
            argv.insert(argv.end(), n.arguments.begin(), n.arguments.end());
            const auto r = testing_support::runProcess(argv, here);
            EXPECT_EQ(r.status, 73) << r.err;
            std::string shown; // the name as messages show it, its newlines escaped
            for (const char c : here + "/" + n.file)
                shown += c == '\n' ? std::string("\\x0A") : std::string(1, c);
            EXPECT_EQ(r.err, "facetoface: cannot write " + n.kind + " " + shown + ": Is a directory\n");
            fs::remove(here + "/" + n.file);
            EXPECT_FALSE(fs::exists(installedPrefix() + "/share/facetoface/" + n.file)) << n.file;
        }
}

// A player who may not write the installed pictures (the game opens them for reading and writing, as on
// DOS) plays a copy of them in the cache instead of meeting error 5.
TEST(Install, LauncherPlaysACopyWhereThePicturesCannotBeWritten) {
    testing_support::ScratchDir cache, empty;
    const std::string p = installedPrefix();
    const std::string pictures = p + "/share/facetoface/";
    std::vector<std::string> argv{testing_support::toolOnPath("env"), "XDG_CACHE_HOME=" + cache.path(),
                                  launcher(), "--version"};
    // As another user where the tests run as root; otherwise with the installed pictures made read-only.
    const bool root = geteuid() == 0;
    if (root) {
        chmod(empty.path().c_str(), 0777);
        ASSERT_EQ(chown(cache.path().c_str(), 65534, 65534), 0);
        for (const std::string& folder : {fs::path(p).parent_path().string(), p})
            chmod(folder.c_str(), 0755);
        argv.insert(argv.begin(), {testing_support::toolOnPath("setpriv"), "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    } else {
        for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
            chmod((pictures + name).c_str(), 0444);
    }
    const auto r = testing_support::runProcess(argv, empty.path());
    if (!root)
        for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
            chmod((pictures + name).c_str(), 0644);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string name : {"a_sprita.pi1", "a_ringen.pi1"}) {
        const std::string copy = cache.path() + "/facetoface/" + name;
        EXPECT_EQ(testing_support::readBytes(copy), testing_support::readBytes(pictures + name));
        struct stat s {};
        ASSERT_EQ(stat(copy.c_str(), &s), 0);
        EXPECT_EQ(s.st_uid, root ? 65534u : geteuid());
        EXPECT_TRUE(s.st_mode & S_IWUSR);
    }
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

class InstalledGame : public ::testing::Test {
  protected:
    XSession x;

    // Plays the launcher in `folder` until its window shows, then closes it; returns the 320x200 frame
    // it showed, read back through the window's middle.
    std::vector<uint8_t> play(const std::string& folder) {
        Background game({launcher()}, folder);
        const unsigned long window = x.waitForWindow(game.pid(), 20);
        EXPECT_NE(window, 0u) << game.err();
        if (!window) return {};
        const std::vector<uint8_t> frame = testing_support::frameOf(x.captureSettled(window));
        EXPECT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
        EXPECT_EQ(game.wait(20), 0) << game.err();
        EXPECT_EQ(game.out(), signOff);
        return frame;
    }

    // What the replay tool shows at the start with the pictures of `folder`.
    static std::vector<uint8_t> replayStart(const std::string& folder) {
        std::ofstream(folder + "/start.txt") << "500 shot start.png\n510 down esc\n";
        const auto r = testing_support::runProcess(
            {testing_support::builtProgram("programs/replay/facetoface-replay"), "start.txt"}, folder);
        EXPECT_EQ(r.status, 0) << r.err;
        return testing_support::readRgbPng(folder + "/start.png");
    }
};

TEST_F(InstalledGame, FromAnEmptyFolderPlaysTheInstalledPictures) {
    testing_support::ScratchDir empty, reference;
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
        fs::copy_file(installedPrefix() + "/share/facetoface/" + name, reference.file(name));
    EXPECT_EQ(play(empty.path()), replayStart(reference.path()));
    // The launcher leaves the player's folder as it was.
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

// A folder of a player's own pictures, named as unkindly as a folder can be: the launcher quotes
// everything and runs nothing it finds in a name.
// The installed tools, run where there are no pictures: the replay plays the installed ones from a
// private copy that is gone at the end, its own files named from the folder it was started in, and pi1
// checks the installed playfield.
TEST_F(InstalledGame, ToolsFromAnEmptyFolderUseTheInstalledPictures) {
    testing_support::ScratchDir here, tmp, reference;
    std::ofstream(here.file("game.txt")) << "500 shot start.png\n510 down esc\n";
    const auto r = testing_support::runProcess({testing_support::toolOnPath("env"), "TMPDIR=" + tmp.path(),
                                                installedPrefix() + "/bin/facetoface-replay", "--gif",
                                                "game.gif", "--trace", "game.jsonl", "game.txt"},
                                               here.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, signOff);
    for (const char* name : {"game.gif", "game.jsonl", "start.png"})
        EXPECT_TRUE(fs::is_regular_file(here.file(name))) << name;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
        fs::copy_file(installedPrefix() + "/share/facetoface/" + name, reference.file(name));
    EXPECT_EQ(testing_support::readRgbPng(here.file("start.png")), replayStart(reference.path()));

    const std::string pictures = installedPrefix() + "/share/facetoface/";
    const auto check = testing_support::runProcess(
        {installedPrefix() + "/bin/pi1", "check", pictures + "a_ringen.pi1", pictures + "a_sprita.pi1"},
        tmp.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(InstalledGame, FromAFolderWithOtherPicturesPlaysThose) {
    testing_support::ScratchDir dir;
    const std::string folder = dir.file("-n $(touch pwned) 'a b'\n\"c\";`touch pwned2`");
    fs::create_directory(folder);
    pi1::Picture playfield = testing_support::randomPicture(7);
    // Floor about the start positions, so that the figures stand on something of the player's drawing.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            if ((x + y) % 3) playfield.pixels[static_cast<size_t>(y * 320 + x)] = 0;
    testing_support::writePicture(folder + "/a_ringen.pi1", playfield);
    fs::copy_file(std::string(FTF_DATA_DIR) + "/a_sprita.pi1", folder + "/a_sprita.pi1");
    const std::vector<uint8_t> shown = play(folder);
    EXPECT_EQ(shown, replayStart(folder));
    testing_support::ScratchDir installed;
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
        fs::copy_file(installedPrefix() + "/share/facetoface/" + name, installed.file(name));
    EXPECT_NE(shown, replayStart(installed.path()));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
    EXPECT_FALSE(fs::exists(dir.file("pwned2")));
}

} // namespace

namespace {

// cpack -G DEB: a package of every installed piece, whose Depends dpkg-shlibdeps worked out from the
// program's own libraries.
TEST(Package, DebHoldsTheInstallationAndDependsOnTheProgramsLibraries) {
    testing_support::ScratchDir out;
    const auto made =
        testing_support::runProcess({testing_support::toolOnPath("cpack"), "-G", "DEB", "--config",
                                     std::string(FTF_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                                    out.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // facetoface_VERSION_ARCHITECTURE.deb, as Debian names packages.
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().filename().string().rfind(std::string("facetoface_") + FTF_VERSION + "_", 0) == 0 &&
            entry.path().extension() == ".deb")
            deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << made.out;
    const auto depends = testing_support::runProcess(
        {testing_support::toolOnPath("dpkg-deb"), "-f", deb, "Depends"}, out.path());
    for (const char* library : {"libsdl2-2.0-0", "libpng16-16", "libgif7", "libc6", "libstdc++6"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;
    const auto contents =
        testing_support::runProcess({testing_support::toolOnPath("dpkg-deb"), "-c", deb}, out.path());
    for (const char* file :
         {"./usr/games/facetoface", "./usr/games/facetoface-replay", "./usr/games/pi1",
          "./usr/libexec/facetoface/facetoface", "./usr/share/games/facetoface/a_ringen.pi1",
          "./usr/share/man/man6/facetoface.6.gz", "./usr/share/man/man6/facetoface-replay.6.gz",
          "./usr/share/man/man6/pi1.6.gz", "./usr/games/facetoface-server",
          "./usr/share/man/man6/facetoface-server.6.gz", "./usr/share/doc/facetoface/copyright",
          "./usr/share/doc/facetoface/changelog.gz", "./usr/share/icons/hicolor/256x256/apps/facetoface.png",
          "./usr/games/facetoface-server", "./usr/share/man/man6/facetoface-server.6.gz",
          "./usr/lib/systemd/system/facetoface-server.service",
          "./usr/lib/systemd/system/facetoface-server@.service",
          "./usr/share/doc/facetoface/examples/haproxy/haproxy.cfg"})
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    // lintian finds nothing to warn of, let alone an error. Of its notes, those a distribution acts on:
    // the programs are stripped as Debian strips, and bound at start and fortified as it builds them.
    // lintian leaves a file of its own in its temporary folder at every run: the scratch one takes it.
    const auto lint = testing_support::runProcess({testing_support::toolOnPath("env"), "TMPDIR=" + out.path(),
                                                   testing_support::toolOnPath("lintian"), "-I", deb},
                                                  out.path());
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    std::vector<std::string> refused = {"E: ", "W: ", "binary-has-unneeded-section"};
    if (FTF_HARDENING) refused.push_back("hardening-no-bindnow");
    if (FTF_FORTIFIED) refused.push_back("hardening-no-fortify-functions");
    for (const std::string& tag : refused)
        EXPECT_EQ(lint.out.find(tag), std::string::npos) << tag << " in\n" << lint.out;
}

} // namespace
