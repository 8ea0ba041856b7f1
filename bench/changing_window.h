#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <memory>
#include <thread>

namespace bench {

// An override-redirect window whose stripes change colour every few milliseconds, drawn from a
// thread of its own through its own connection: the moving picture the screen rows read.
class ChangingWindow {
  public:
    ChangingWindow(int left, int top, int width, int height);
    ~ChangingWindow();
    ChangingWindow(const ChangingWindow&) = delete;
    ChangingWindow& operator=(const ChangingWindow&) = delete;

    bool shown() const { return shown_; }

  private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    void Draw(unsigned step);
    void Run();

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    int width_;
    int height_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    uint32_t palette_[16] = {};
    bool shown_ = false;
    std::atomic<bool> running_{false};
    std::thread painter_;
};

}  // namespace bench
