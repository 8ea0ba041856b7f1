#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "motion/frame.h"
#include "motion/frame_count.h"
#include "motion/screen_grab.h"

namespace motion {
namespace {

struct Rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << int{c.red} << ", " << int{c.green} << ", " << int{c.blue} << ")";
}

constexpr Rgb kBlack{0, 0, 0};

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// A window of filled rectangles at a fixed place on the screen, drawn through its own
// connection. Override-redirect, so no window manager moves or decorates it.
class ColourWindow {
  public:
    struct Fill {
        int x, y, width, height;
        Rgb colour;
    };

    // display: null for $DISPLAY.
    ColourWindow(int x, int y, int width, int height, std::vector<Fill> fills,
                 const char* display = nullptr)
        : connection_(xcb_connect(display, nullptr)), x_(x), y_(y) {
        if (xcb_connection_has_error(connection_.get())) {
            return;
        }
        xcb_connection_t* c = connection_.get();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        screen_width_ = screen->width_in_pixels;
        screen_height_ = screen->height_in_pixels;
        colormap_ = screen->default_colormap;
        window_ = xcb_generate_id(c);
        const uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        gc_ = xcb_generate_id(c);
        xcb_create_gc(c, gc_, window_, 0, nullptr);
        xcb_map_window(c, window_);
        xcb_flush(c);
        drawn_ = WaitForExpose() && Draw(fills);
    }

    ~ColourWindow() {
        if (window_ != 0 && !xcb_connection_has_error(connection_.get())) {
            xcb_free_gc(connection_.get(), gc_);
            xcb_destroy_window(connection_.get(), window_);
            Sync();
        }
    }

    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

    bool drawn() const { return drawn_; }
    int screen_width() const { return screen_width_; }
    int screen_height() const { return screen_height_; }

    // Fills in window coordinates; returns once the server has drawn them.
    bool Draw(const std::vector<Fill>& fills) {
        xcb_connection_t* c = connection_.get();
        for (const Fill& fill : fills) {
            const uint32_t pixel = Pixel(fill.colour);
            xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &pixel);
            const xcb_rectangle_t rectangle{
                static_cast<int16_t>(fill.x), static_cast<int16_t>(fill.y),
                static_cast<uint16_t>(fill.width), static_cast<uint16_t>(fill.height)};
            xcb_poly_fill_rectangle(c, window_, gc_, 1, &rectangle);
        }
        return Sync();
    }

    // The colour at a screen position, by the fills last drawn; black outside the window.
    Rgb ColourAt(int screen_x, int screen_y, const std::vector<Fill>& fills) const {
        const int x = screen_x - x_;
        const int y = screen_y - y_;
        Rgb colour = kBlack;
        for (const Fill& fill : fills) {
            if (x >= fill.x && x < fill.x + fill.width && y >= fill.y && y < fill.y + fill.height) {
                colour = fill.colour;
            }
        }
        return colour;
    }

    // The colour the screen really holds for `colour`: on screens of fewer than 8 bits a
    // channel, the server's nearest.
    Rgb Stored(Rgb colour) {
        const ColourReply reply = AllocateColour(colour);
        if (!reply) {
            return colour;
        }
        return {static_cast<uint8_t>(reply->red >> 8), static_cast<uint8_t>(reply->green >> 8),
                static_cast<uint8_t>(reply->blue >> 8)};
    }

  private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };

    using ColourReply = std::unique_ptr<xcb_alloc_color_reply_t, FreeDeleter>;

    ColourReply AllocateColour(Rgb colour) {
        return ColourReply(xcb_alloc_color_reply(
            connection_.get(),
            xcb_alloc_color(connection_.get(), colormap_, static_cast<uint16_t>(colour.red * 257),
                            static_cast<uint16_t>(colour.green * 257),
                            static_cast<uint16_t>(colour.blue * 257)),
            nullptr));
    }

    uint32_t Pixel(Rgb colour) {
        const ColourReply reply = AllocateColour(colour);
        return reply ? reply->pixel : 0;
    }

    bool Sync() {
        const std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> reply(
            xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()),
                                      nullptr));
        return reply != nullptr;
    }

    bool WaitForExpose() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(
                xcb_poll_for_event(connection_.get()));
            if (!event) {
                if (xcb_connection_has_error(connection_.get())) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if ((event->response_type & 0x7f) == XCB_EXPOSE) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    int x_, y_;
    int screen_width_ = 0;
    int screen_height_ = 0;
    xcb_colormap_t colormap_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    bool drawn_ = false;
};

// The frame's pixel at picture position (x, y), y from the top: rows are stored bottom-up.
Rgb PictureAt(const Frame& frame, int x, int y) {
    const uint8_t* p = frame.row(frame.height() - 1 - y) + frame.bytes_per_pixel() * x;
    if (frame.layout() == Frame::Layout::kBgrx) return {p[2], p[1], p[0]};
    return {p[0], p[1], p[2]};
}

// Every pixel of `frame`, read at screen position (left, top), against the window's fills.
void ExpectPicture(const Frame& frame, int left, int top, const ColourWindow& window,
                   const std::vector<ColourWindow::Fill>& fills) {
    int wrong = 0;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const Rgb expected = window.ColourAt(left + x, top + y, fills);
            const Rgb actual = PictureAt(frame, x, y);
            if (actual != expected && ++wrong <= 5) {
                ADD_FAILURE() << "at (" << x << ", " << y << ") from the top: " << actual
                              << ", expected " << expected;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

bool SameBytes(const Frame& a, const Frame& b) {
    return a.SameShape(b) && std::memcmp(a.data(), b.data(), a.byte_size()) == 0;
}

Frame GrabFrame(ScreenGrabber& grabber, int left, int top, int width, int height) {
    EXPECT_TRUE(grabber.Grab(left, top, width, height));
    return GetBitmapPixels(grabber, grabber.width(), grabber.height());
}

// Channel values that differ from each other and include both ends, so any swap of channels
// or rows shows.
const std::vector<ColourWindow::Fill> kQuadrants = {
    {0, 0, 40, 30, {200, 30, 90}},
    {40, 0, 40, 30, {10, 220, 40}},
    {0, 30, 40, 30, {60, 70, 255}},
    {40, 30, 40, 30, {255, 0, 128}},
};
constexpr int kLeft = 100;
constexpr int kTop = 80;
constexpr int kWidth = 80;
constexpr int kHeight = 60;

class ScreenGrabTest : public ::testing::Test {
  protected:
    // An X server started without -noreset resets when its last client leaves and refuses
    // connections for a moment; one connection held for the whole suite keeps it up.
    static void SetUpTestSuite() {
        if (!DisplaySet()) {
            return;
        }
        // The server may still be resetting after the previous test process left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            keep_server_up_ = std::make_unique<ScreenGrabber>();
            if (keep_server_up_->Connected()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
    }
    static void TearDownTestSuite() { keep_server_up_.reset(); }

    void SetUp() override {
        if (!DisplaySet()) {
            GTEST_SKIP() << "DISPLAY is not set";
        }
    }

    static bool DisplaySet() {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0';
    }

    static inline std::unique_ptr<ScreenGrabber> keep_server_up_;
};

TEST_F(ScreenGrabTest, WindowOfKnownColours_ReadsInRgbOrderWithRowsBottomUp) {
    ColourWindow window(kLeft, kTop, kWidth, kHeight, kQuadrants);
    ASSERT_TRUE(window.drawn());
    for (const auto transport :
         {ScreenGrabber::Transport::kAuto, ScreenGrabber::Transport::kSystemVOrPlain,
          ScreenGrabber::Transport::kPlainOnly}) {
        SCOPED_TRACE(static_cast<int>(transport));
        ScreenGrabber grabber(transport);
        ASSERT_TRUE(grabber.Connected());
        const Frame frame = GrabFrame(grabber, kLeft, kTop, kWidth, kHeight);
        ASSERT_EQ(frame.width(), kWidth);
        ASSERT_EQ(frame.height(), kHeight);
        // The first bytes are the bottom-left pixel of the picture.
        EXPECT_EQ((Rgb{frame.data()[0], frame.data()[1], frame.data()[2]}), (Rgb{60, 70, 255}));
        ExpectPicture(frame, kLeft, kTop, window, kQuadrants);
    }
}

TEST_F(ScreenGrabTest, SharedMemoryAndPlainRead_GiveTheSameBytes) {
    ColourWindow window(kLeft, kTop, kWidth, kHeight, kQuadrants);
    ASSERT_TRUE(window.drawn());
    ScreenGrabber automatic(ScreenGrabber::Transport::kAuto);
    ScreenGrabber system_v(ScreenGrabber::Transport::kSystemVOrPlain);
    ScreenGrabber plain(ScreenGrabber::Transport::kPlainOnly);
    // Odd sizes and a rectangle reaching beyond the window onto the root's own pattern.
    for (const auto& [left, top, width, height] :
         {std::array{kLeft, kTop, kWidth, kHeight}, std::array{kLeft - 7, kTop - 3, 101, 67},
          std::array{0, 0, 531, 379}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const Frame reference = GrabFrame(plain, left, top, width, height);
        EXPECT_FALSE(plain.UsedSharedMemory());
        EXPECT_TRUE(SameBytes(GrabFrame(automatic, left, top, width, height), reference));
        EXPECT_TRUE(SameBytes(GrabFrame(system_v, left, top, width, height), reference));
    }
    // Whether the server shares memory depends on where it runs; the bytes must not.
    const auto used = [](const ScreenGrabber& g) { return g.UsedSharedMemory() ? "yes" : "no"; };
    RecordProperty("shared_memory_auto", used(automatic));
    RecordProperty("shared_memory_system_v", used(system_v));
}

TEST_F(ScreenGrabTest, RectangleAcrossTheScreenEdges_ReadsBlackOutside) {
    ColourWindow left_top(0, 0, 32, 24, {{0, 0, 32, 24, {90, 180, 30}}});
    ASSERT_TRUE(left_top.drawn());
    const int screen_width = left_top.screen_width();
    const int screen_height = left_top.screen_height();
    ColourWindow right_bottom(screen_width - 32, screen_height - 24, 32, 24,
                              {{0, 0, 32, 24, {250, 40, 140}}});
    ASSERT_TRUE(right_bottom.drawn());

    struct Case {
        const char* name;
        int left, top, width, height;
        const ColourWindow& window;
        Rgb colour;
    };
    const Case cases[] = {
        {"over the top-left corner", -16, -8, 48, 32, left_top, {90, 180, 30}},
        {"over the bottom-right corner",
         screen_width - 32,
         screen_height - 24,
         64,
         48,
         right_bottom,
         {250, 40, 140}},
        {"wholly outside", screen_width + 10, 0, 40, 30, right_bottom, {250, 40, 140}},
        {"far outside", -100000, -100000, 30, 20, left_top, {90, 180, 30}},
    };
    for (const auto transport :
         {ScreenGrabber::Transport::kAuto, ScreenGrabber::Transport::kSystemVOrPlain,
          ScreenGrabber::Transport::kPlainOnly}) {
        ScreenGrabber grabber(transport);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Frame frame = GrabFrame(grabber, c.left, c.top, c.width, c.height);
            ASSERT_EQ(frame.width(), c.width);
            ASSERT_EQ(frame.height(), c.height);
            // Inside the screen only the window's own fill is in this rectangle.
            const std::vector<ColourWindow::Fill> fill = {{0, 0, 32, 24, c.colour}};
            ExpectPicture(frame, c.left, c.top, c.window, fill);
        }
    }
}

TEST_F(ScreenGrabTest, SizeChangesBetweenGrabs_EachReadIsRight) {
    ColourWindow window(kLeft, kTop, kWidth, kHeight, kQuadrants);
    ASSERT_TRUE(window.drawn());
    ScreenGrabber grabber;
    for (const auto& [left, top, width, height] :
         {std::array{kLeft, kTop, kWidth, kHeight}, std::array{kLeft + 30, kTop + 20, 20, 10},
          std::array{kLeft, kTop + 1, kWidth, kHeight - 1},
          std::array{kLeft, kTop, kWidth, kHeight}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const Frame frame = GrabFrame(grabber, left, top, width, height);
        ExpectPicture(frame, left, top, window, kQuadrants);
    }
}

TEST_F(ScreenGrabTest, LogicalRectangleWithScale_ReadsTheDevicePixels) {
    ColourWindow window(kLeft, kTop, kWidth, kHeight, kQuadrants);
    ASSERT_TRUE(window.drawn());
    ScreenGrabber grabber;
    const Frame device = GrabFrame(grabber, kLeft, kTop, kWidth, kHeight);

    ASSERT_TRUE(GrabScreenRect(grabber, kLeft / 2, kTop / 2, kWidth / 2, kHeight / 2, 2.0));
    const Frame scaled = GetBitmapPixels(grabber, grabber.width(), grabber.height());
    EXPECT_TRUE(SameBytes(scaled, device));

    // 1.25 × (80, 64, 64, 48) is exactly the window's rectangle.
    ASSERT_TRUE(GrabScreenRect(grabber, 80, 64, 64, 48, 1.25));
    EXPECT_EQ(grabber.width(), kWidth);
    EXPECT_EQ(grabber.height(), kHeight);
    EXPECT_TRUE(SameBytes(GetBitmapPixels(grabber, kWidth, kHeight), device));
}

TEST_F(ScreenGrabTest, FusedConversionAndCount_EqualTheSeparateSteps) {
    std::vector<ColourWindow::Fill> fills = kQuadrants;
    ColourWindow window(kLeft, kTop, kWidth, kHeight, fills);
    ASSERT_TRUE(window.drawn());
    ScreenGrabber grabber;
    const int left = kLeft - 5;
    const int top = kTop - 5;
    const Frame before = GrabFrame(grabber, left, top, kWidth + 10, kHeight + 10);
    // The tick keeps the screen's own pixels: on this 24-bit screen, B, G, R, X.
    ASSERT_EQ(grabber.NativeLayout(), Frame::Layout::kBgrx);
    const Frame before_native =
        GetBitmapPixelsCounted(grabber, grabber.width(), grabber.height(), nullptr).frame;
    ASSERT_EQ(before_native.layout(), Frame::Layout::kBgrx);
    ExpectPicture(before_native, left, top, window, fills);

    // Brighten one quadrant and darken another: only the rise may count.
    fills[0].colour = {250, 90, 91};
    fills[3].colour = {0, 0, 0};
    ASSERT_TRUE(window.Draw(fills));
    ASSERT_TRUE(grabber.Grab(left, top, kWidth + 10, kHeight + 10));
    const Frame separate = GetBitmapPixels(grabber, grabber.width(), grabber.height());
    const Frame separate_native =
        GetBitmapPixels(grabber, grabber.width(), grabber.height(), Frame::Layout::kBgrx);
    const CountedFrame fused =
        GetBitmapPixelsCounted(grabber, grabber.width(), grabber.height(), &before_native);

    EXPECT_TRUE(SameBytes(fused.frame, separate_native));
    ExpectPicture(fused.frame, left, top, window, fills);
    // Red +50 and green +60 over 40 × 30 pixels; blue rose by 1.
    EXPECT_EQ(fused.changed_samples, 2u * 40 * 30);
    EXPECT_EQ(fused.changed_samples,
              CountChangedSamples(separate, &before, separate.pixel_count()));

    // A previous frame of another size, or of the other layout, counts as none.
    const Frame smaller = GrabFrame(grabber, kLeft, kTop, 10, 10);
    ASSERT_TRUE(grabber.Grab(left, top, kWidth + 10, kHeight + 10));
    EXPECT_EQ(GetBitmapPixelsCounted(grabber, grabber.width(), grabber.height(), &smaller)
                  .changed_samples,
              0u);
    EXPECT_EQ(
        GetBitmapPixelsCounted(grabber, grabber.width(), grabber.height(), &before).changed_samples,
        0u);
}

// The tick writes into the frame from two ticks ago: nothing of that older picture may remain,
// in the screen's part or in the black around it, and the count is the one a new frame gives.
TEST_F(ScreenGrabTest, ReusedFrame_HoldsOnlyTheNewPictureAndCountsTheSame) {
    std::vector<ColourWindow::Fill> fills = kQuadrants;
    ColourWindow window(kLeft, kTop, kWidth, kHeight, fills);
    ASSERT_TRUE(window.drawn());
    // The frame may be larger than what was read: black to its right and below.
    struct Case {
        const char* name;
        int left, top, width, height;
        int frame_width, frame_height;
    };
    const Case cases[] = {
        {"inside the screen", kLeft - 5, kTop - 5, kWidth + 10, kHeight + 10, kWidth + 10,
         kHeight + 10},
        {"over the top-left corner", -20, -10, kLeft + 40, kTop + 30, kLeft + 40, kTop + 30},
        {"frame larger than the read", kLeft - 5, kTop - 5, kWidth + 10, kHeight + 10, kWidth + 17,
         kHeight + 15},
    };
    ScreenGrabber grabber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fills[0].colour = kQuadrants[0].colour;
        ASSERT_TRUE(window.Draw(fills));
        ASSERT_TRUE(grabber.Grab(c.left, c.top, c.width, c.height));
        const Frame before =
            GetBitmapPixelsCounted(grabber, c.frame_width, c.frame_height, nullptr).frame;
        fills[0].colour = {250, 90, 91};
        ASSERT_TRUE(window.Draw(fills));
        ASSERT_TRUE(grabber.Grab(c.left, c.top, c.width, c.height));
        const CountedFrame fresh =
            GetBitmapPixelsCounted(grabber, c.frame_width, c.frame_height, &before);
        ASSERT_GT(fresh.changed_samples, 0u);

        Frame spare(c.frame_width, c.frame_height, grabber.NativeLayout());
        std::memset(spare.data(), 0xAB, spare.byte_size());
        const uint8_t* spare_pixels = spare.data();
        const CountedFrame reused = GetBitmapPixelsCounted(grabber, c.frame_width, c.frame_height,
                                                           &before, std::move(spare));
        EXPECT_EQ(reused.frame.data(), spare_pixels);
        ExpectPicture(reused.frame, c.left, c.top, window, fills);
        EXPECT_TRUE(SameBytes(reused.frame, fresh.frame));
        EXPECT_EQ(reused.changed_samples, fresh.changed_samples);

        // A spare of another size or layout is not used: the frame has the size asked for.
        Frame others[] = {Frame(c.frame_width - 1, c.frame_height, grabber.NativeLayout()),
                          Frame(c.frame_width, c.frame_height, Frame::Layout::kRgb)};
        for (Frame& other : others) {
            const CountedFrame made = GetBitmapPixelsCounted(grabber, c.frame_width, c.frame_height,
                                                             &before, std::move(other));
            EXPECT_TRUE(SameBytes(made.frame, fresh.frame));
            EXPECT_EQ(made.changed_samples, fresh.changed_samples);
        }
    }
}

TEST_F(ScreenGrabTest, FrameLargerThanTheBitmap_IsBlackBeyondIt) {
    ColourWindow window(kLeft, kTop, kWidth, kHeight, kQuadrants);
    ASSERT_TRUE(window.drawn());
    ScreenGrabber grabber;
    ASSERT_TRUE(grabber.Grab(kLeft, kTop, 20, 10));
    const Frame frame = GetBitmapPixels(grabber, 30, 25);
    // The bitmap's pixels are the top-left of the frame's picture.
    const std::vector<ColourWindow::Fill> inside = {{0, 0, 20, 10, kQuadrants[0].colour}};
    ExpectPicture(frame, kLeft, kTop, window, inside);
}

// An Xvfb of the test's own, so the test can take it away. Stopped (and its socket and lock
// file removed by itself) when the object goes.
class PrivateXServer {
  public:
    // screen: width x height x depth.
    explicit PrivateXServer(const char* screen = "320x240x24") {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3",   "-screen",  "0",
                              screen, "-nolisten",  "tcp", "-noreset", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv),
                         environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its display number and a newline once it accepts clients, in two writes;
        // closing the pipe before the newline arrives would make the second one kill it.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fds[0], POLLIN, 0};
            char chunk[16];
            if (poll(&ready, 1, 100) != 1) {
                continue;
            }
            const ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            number.append(chunk, static_cast<std::size_t>(got));
        }
        if (number.find('\n') != std::string::npos) {
            display_ = ":" + number.substr(0, number.find('\n'));
        }
        close(fds[0]);
    }

    ~PrivateXServer() { Stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(ScreenGrabServerLoss, ServerGoneAway_GivesBlackFramesWithoutCrash) {
    PrivateXServer server;
    if (server.display().empty()) {
        GTEST_SKIP() << "could not start Xvfb";
    }
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, server.display().c_str());
    ASSERT_TRUE(grabber.Connected());
    const std::vector<ColourWindow::Fill> grey = {{0, 0, 64, 48, {128, 128, 128}}};
    ColourWindow window(0, 0, 64, 48, grey, server.display().c_str());
    ASSERT_TRUE(window.drawn());
    const Frame before = GrabFrame(grabber, 0, 0, 64, 48);
    ExpectPicture(before, 0, 0, window, grey);

    server.Stop();
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_FALSE(grabber.Grab(0, 0, 64, 48));
        const CountedFrame after = GetBitmapPixelsCounted(grabber, 64, 48, &before);
        EXPECT_EQ(std::count(after.frame.data(), after.frame.data() + after.frame.byte_size(), 0),
                  static_cast<std::ptrdiff_t>(after.frame.byte_size()));
        EXPECT_EQ(after.changed_samples, 0u);  // black never rises
    }
    EXPECT_FALSE(grabber.Connected());
}

TEST(ScreenGrabSixteenBit, SixteenBitScreen_IsDecodedByTheVisualsMasks) {
    PrivateXServer server("320x240x16");
    if (server.display().empty()) {
        GTEST_SKIP() << "could not start Xvfb";
    }
    // An odd width: 16-bit rows of the image are padded to 4 bytes.
    const std::vector<ColourWindow::Fill> fills = {
        {0, 0, 41, 31, {200, 30, 90}},
        {41, 0, 40, 31, {10, 220, 40}},
        {0, 31, 81, 30, {255, 255, 255}},
    };
    ColourWindow window(10, 20, 81, 61, fills, server.display().c_str());
    ASSERT_TRUE(window.drawn());
    std::vector<Frame> frames;
    for (const auto transport :
         {ScreenGrabber::Transport::kAuto, ScreenGrabber::Transport::kPlainOnly}) {
        ScreenGrabber grabber(transport, server.display().c_str());
        frames.push_back(GrabFrame(grabber, 10, 20, 81, 61));
    }
    int wrong = 0;
    for (int y = 0; y < 61; ++y) {
        for (int x = 0; x < 81; ++x) {
            const Rgb expected = window.Stored(window.ColourAt(10 + x, 20 + y, fills));
            const Rgb actual = PictureAt(frames[0], x, y);
            // The server and we may round a 5- or 6-bit level to 8 bits apart by one.
            const auto near = [](uint8_t a, uint8_t b) { return std::abs(a - b) <= 1; };
            if (!(near(actual.red, expected.red) && near(actual.green, expected.green) &&
                  near(actual.blue, expected.blue)) &&
                ++wrong <= 5) {
                ADD_FAILURE() << "at (" << x << ", " << y << "): " << actual << ", expected "
                              << expected;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(SameBytes(frames[0], frames[1]));

    // No screen layout to copy: the tick's frame is RGB, and a B, G, R, X frame asked for
    // holds the same picture.
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, server.display().c_str());
    ASSERT_TRUE(grabber.Grab(10, 20, 81, 61));
    EXPECT_EQ(grabber.NativeLayout(), Frame::Layout::kRgb);
    EXPECT_TRUE(SameBytes(GetBitmapPixelsCounted(grabber, 81, 61, nullptr).frame, frames[0]));
    const Frame bgrx = GetBitmapPixels(grabber, 81, 61, Frame::Layout::kBgrx);
    int differing = 0;
    for (int y = 0; y < 61; ++y)
        for (int x = 0; x < 81; ++x)
            differing += PictureAt(bgrx, x, y) != PictureAt(frames[0], x, y) ? 1 : 0;
    EXPECT_EQ(differing, 0);
}

// Needs no server: the grabber must survive a display that is not there.
TEST(ScreenGrabWithoutDisplay, UnreachableDisplay_GivesBlackFrameOfTheAskedSize) {
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, ":4711");
    EXPECT_FALSE(grabber.Connected());
    EXPECT_FALSE(GrabScreenRect(grabber, 10, 20, 53, 38, 1.0));
    const Frame frame = GetBitmapPixels(grabber, grabber.width(), grabber.height());
    ASSERT_EQ(frame.width(), 53);
    ASSERT_EQ(frame.height(), 38);
    EXPECT_EQ(std::vector<uint8_t>(frame.data(), frame.data() + frame.byte_size()),
              std::vector<uint8_t>(frame.byte_size(), 0));
    // A second tick tries again and fails the same way.
    EXPECT_FALSE(grabber.Grab(0, 0, 4, 4));
    EXPECT_EQ(GetBitmapPixelsCounted(grabber, 4, 4, &frame).changed_samples, 0u);
    // A reused frame reads black too, whatever it held.
    Frame spare(4, 4, grabber.NativeLayout());
    std::memset(spare.data(), 0xAB, spare.byte_size());
    const Frame black = GetBitmapPixelsCounted(grabber, 4, 4, nullptr, std::move(spare)).frame;
    EXPECT_EQ(std::vector<uint8_t>(black.data(), black.data() + black.byte_size()),
              std::vector<uint8_t>(black.byte_size(), 0));
}

}  // namespace
}  // namespace motion
