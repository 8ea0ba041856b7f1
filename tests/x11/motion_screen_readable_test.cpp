// Whether the motion monitor may read the screen: yes on a plain X server such as Xvfb, no on
// XWayland, and as a test says where it says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "motion/screen_grab.h"

namespace motion {
namespace {

using Readability = ScreenGrabber::Readability;

TEST(ScreenIsReadable, PlainXServer_Readable) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server";
    ScreenGrabber grabber;
    ASSERT_TRUE(grabber.Connected());
    EXPECT_TRUE(grabber.ScreenIsReadable());
}

TEST(ScreenIsReadable, GivenByTheTest_OverridesTheServer) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server";
    struct Case {
        Readability given;
        bool readable;
    };
    for (const Case& c :
         {Case{Readability::kUnreadable, false}, Case{Readability::kReadable, true}}) {
        ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, nullptr, c.given);
        ASSERT_TRUE(grabber.Connected());
        EXPECT_EQ(grabber.ScreenIsReadable(), c.readable) << static_cast<int>(c.given);
    }
}

// Nothing is known against reading a server that is not there: the grab reads black as ever.
TEST(ScreenIsReadable, NoServer_Readable) {
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, ":4999");
    EXPECT_FALSE(grabber.Connected());
    EXPECT_TRUE(grabber.ScreenIsReadable());
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A Wayland compositor without a screen (weston's headless backend) that serves X clients
// through XWayland, in a runtime folder of its own. Stopped, and the folder removed, when the
// object goes; the compositor takes XWayland, its socket and lock file with it.
class XWaylandSession {
  public:
    XWaylandSession() {
        char folder[] = "/tmp/vistrel-xwayland.XXXXXX";
        if (!OnPath("weston") || !OnPath("Xwayland") || mkdtemp(folder) == nullptr) {
            return;
        }
        folder_ = folder;
        const std::string log = folder_ + "/weston.log";
        std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + folder_};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("WAYLAND_DISPLAY=")) {
                environment.push_back(text);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string log_option = "--log=" + log;
        const char* argv[] = {"weston",      "--backend=headless-backend.so", "--xwayland",
                              "--no-config", "--socket=vistrel-test",         log_option.c_str(),
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "weston", &actions, nullptr, const_cast<char* const*>(argv),
                         envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The display is told in the log once XWayland's socket listens.
        const std::string said = "xserver listening on display ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && display_.empty() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                const std::size_t at = line.find(said);
                if (at != std::string::npos) display_ = line.substr(at + said.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~XWaylandSession() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    XWaylandSession(const XWaylandSession&) = delete;
    XWaylandSession& operator=(const XWaylandSession&) = delete;

    // ":N", or empty when weston or XWayland is not installed or did not start.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_;
};

TEST(ScreenIsReadable, XWayland_Unreadable) {
    XWaylandSession session;
    if (session.display().empty()) GTEST_SKIP() << "needs weston and Xwayland";
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, session.display().c_str());
    ASSERT_TRUE(grabber.Connected());
    EXPECT_FALSE(grabber.ScreenIsReadable());
    // A test may still say otherwise.
    ScreenGrabber told(ScreenGrabber::Transport::kAuto, session.display().c_str(),
                       Readability::kReadable);
    EXPECT_TRUE(told.ScreenIsReadable());
}

}  // namespace
}  // namespace motion
