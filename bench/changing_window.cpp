/*
 * Opens its own X connection, fills a 16-entry palette, and creates an override-redirect window
 * painted as ten vertical stripes. It then hands repainting to a background thread. The
 * constructor draws step 0 and waits for one round trip, so shown() reports whether the server
 * answered. The thread then redraws with a rising step until the destructor clears running_ and
 * joins it. The window is destroyed only after that join, and the connection closes last, when its
 * member is destroyed.
 */
#include "bench/changing_window.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace bench {

namespace {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

constexpr int kStripes = 10;

}  // namespace

ChangingWindow::ChangingWindow(int left, int top, int width, int height)
    : connection_(xcb_connect(nullptr, nullptr)), width_(width), height_(height) {
    xcb_connection_t* c = connection_.get();
    // On a failed connection everything else is skipped: window_ stays 0, no thread starts, shown_
    // stays false, and the destructor has nothing to destroy.
    if (xcb_connection_has_error(c)) {
        return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Each channel is a 4-bit level shifted into the top of 16 bits; for i = 1 that is red 5<<12,
    // green 11<<12, blue 5<<12.
    for (unsigned i = 0; i < std::size(palette_); ++i) {
        const std::unique_ptr<xcb_alloc_color_reply_t, FreeDeleter> colour(xcb_alloc_color_reply(
            c,
            xcb_alloc_color(c, screen->default_colormap, static_cast<uint16_t>((i * 37 % 16) << 12),
                            static_cast<uint16_t>((i * 11 % 16) << 12),
                            static_cast<uint16_t>((i * 5 % 16) << 12)),
            nullptr));
        // A failed allocation leaves pixel 0 for that entry.
        palette_[i] = colour ? colour->pixel : 0;
    }
    window_ = xcb_generate_id(c);
    // Values follow mask bit order: the background pixel first, then override redirect set to 1,
    // so the window manager neither moves nor decorates the window.
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<int16_t>(left),
                      static_cast<int16_t>(top), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);
    xcb_map_window(c, window_);
    Draw(0);
    // The reply can only arrive after the server has handled the map and drawing requests sent
    // before it; no reply leaves shown_ false.
    const std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> synced(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    shown_ = synced != nullptr;
    running_ = true;
    // Started last, so the constructor's requests never interleave with the thread's on the shared
    // connection.
    painter_ = std::thread([this] { Run(); });
}

ChangingWindow::~ChangingWindow() {
    running_ = false;
    // Joining before the window is destroyed keeps the thread from drawing into a destroyed
    // window; after an early return from the constructor, painter_ is not joinable.
    if (painter_.joinable()) {
        painter_.join();
    }
    if (window_ != 0 && !xcb_connection_has_error(connection_.get())) {
        xcb_destroy_window(connection_.get(), window_);
        xcb_flush(connection_.get());
    }
}

void ChangingWindow::Draw(unsigned step) {
    xcb_connection_t* c = connection_.get();
    // Rounded up so ten stripes cover the width: a width of 645 gives 65, covering 650, and the
    // window clips the last 5 pixels.
    const int stripe = (width_ + kStripes - 1) / kStripes;
    for (int i = 0; i < kStripes; ++i) {
        // Stripe i shows entry (i + step) mod 16, so each step moves the colours one stripe to the
        // left.
        const uint32_t pixel = palette_[(static_cast<unsigned>(i) + step) % std::size(palette_)];
        xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rectangle{static_cast<int16_t>(i * stripe), 0,
                                        static_cast<uint16_t>(stripe),
                                        static_cast<uint16_t>(height_)};
        xcb_poly_fill_rectangle(c, window_, gc_, 1, &rectangle);
    }
    xcb_flush(c);
}

void ChangingWindow::Run() {
    // About a camera's frame rate.
    for (unsigned step = 1; running_; ++step) {
        // Step starts at 1 because the constructor drew 0; running_ is tested once per pass, so
        // stopping waits at most one sleep.
        Draw(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}

}  // namespace bench
