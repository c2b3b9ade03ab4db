// facetoface-server: the composition root. Reads the command line, finds the page, listens, and runs the
// rooms on one thread until SIGTERM, SIGINT or SIGHUP, after which every player is told and the status is 0,
// or until SIGUSR1 has drained it and the last room is over.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "options.h"
#include "server.h"

namespace {

constexpr int noPageStatus = 66;

// The installed page, found from where this program lies, so that an installation moved to another
// prefix still finds its own: beside the pictures, in a game's layout (/usr/games with
// /usr/share/games/facetoface) or a plain one (bin with share/facetoface).
std::string installedPage() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = length > 0 ? std::string(self, static_cast<size_t>(length)) : "/usr/games/x";
    std::string folder = program.substr(0, program.rfind('/'));
    std::string games = std::filesystem::path(folder + "/../share/games/facetoface/page").lexically_normal();
    std::string plain = std::filesystem::path(folder + "/../share/facetoface/page").lexically_normal();
    struct stat status {};
    if (stat(plain.c_str(), &status) == 0) return plain;
    return folder.ends_with("/games") || stat(games.c_str(), &status) == 0 ? games : plain;
}

// The folder's real path, or "" and why not: a folder the server may not list serves nothing, so it is
// refused as one that is missing.
std::string realFolder(const std::string& path, std::string& why) {
    char real[PATH_MAX];
    struct stat status {};
    if (!realpath(path.c_str(), real) || stat(real, &status) != 0) {
        why = errno == ENOENT || errno == ENOTDIR ? "no such folder" : std::strerror(errno);
        return "";
    }
    if (!S_ISDIR(status.st_mode)) {
        why = "not a folder";
        return "";
    }
    if (DIR* listed = opendir(real)) {
        closedir(listed);
    } else {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return "";
    }
    return real;
}

// Every connection is a file descriptor: the soft limit (often 1,024) would cut the server off long
// before its own connection limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    server::Options options;
    server::commandLine(options).parse(argc, argv);
    // Its log may go to a pipe whose reader goes first (| tee, | logger): the rooms go on without it.
    std::signal(SIGPIPE, SIG_IGN);

    std::string page = options.pageGiven ? options.page : installedPage();
    std::string why;
    std::string pageRoot = realFolder(page, why);
    if (pageRoot.empty()) {
        if (options.pageGiven) {
            std::cerr << "facetoface-server: --page " << page << ": " << why
                      << " (the web page's folder: index.html, facetoface.js, ...)\n";
            return noPageStatus;
        }
        if (why == "no such folder")
            std::cerr << "facetoface-server: the web page is not installed at " << page
                      << " (build it with ./play web, or give --page DIR): serving the rooms only\n";
        else
            std::cerr << "facetoface-server: the web page at " << page << ": " << why
                      << " (give --page DIR): serving the rooms only\n";
    }
    raiseDescriptorLimit();

    // One thread runs every socket and timer, and nothing else touches them (a signal reaches the
    // loop through the reactor's own pipe): the reactor's lock on each socket, taken at every read and
    // write, guards against nothing here.
    boost::asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    server::Server server(io, options, pageRoot);
    boost::asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = server.listen();
    } catch (const boost::system::system_error& error) {
        std::cerr << "facetoface-server: cannot listen on " << options.listenAddress << ":"
                  << options.listenPort << ": " << error.code().message() << "\n";
        return 1;
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // A hang-up (the terminal it runs in closed) ends it as tidily as SIGTERM, unless it was started
    // to outlive one (nohup): then the hang-up stays ignored.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) signals.add(SIGHUP);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        server::logLine("stopping: telling every player");
        signals.cancel();
        server.shutdown();
    });
    // SIGUSR1 (systemctl reload) drains it; once is enough, and a second is swallowed.
    boost::asio::signal_set drainSignal(io, SIGUSR1);
    std::function<void(const boost::system::error_code&, int)> drained =
        [&](const boost::system::error_code& error, int) {
            if (error) return;
            server.drain();
            drainSignal.async_wait(drained);
        };
    drainSignal.async_wait(drained);
    // Appended, not added: GCC 12 at -O3 warns of an overlap in "[" + std::string.
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = std::string("[").append(host).append("]");
    if (!pageRoot.empty()) server::logLine(std::string("serving the page in ").append(pageRoot));
    server::logLine(std::string("listening on http://")
                        .append(host)
                        .append(":")
                        .append(std::to_string(endpoint.port()))
                        .append("/"));
    io.run();
    // Told once is enough: a second signal must not cut the tidy end short.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    server::logLine("stopped");
    return 0;
}
