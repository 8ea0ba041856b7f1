// Closing the window as the program does it: close, the window destroyed, then what follows.
#include <QPointer>

#include "app/Controls.h"
#include "app_form_fixture.h"

namespace apptest {
namespace {

TEST_F(FormTest, ClosingWhileRecording_StopsTheGraphBeforeAnyWindowGoesThenReleasesInOrder) {
    MakePreviewing();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);
    fake::FakeGraph* graph = platform.last_graph();
    ASSERT_TRUE(graph->running);
    Forget();

    // The video's native window must outlive the graph's streaming into it.
    int graphs_when_video_window_went = -1;
    bool running_when_video_window_went = true;
    QObject::connect(form->VideoHost, &QObject::destroyed, [&] {
        platform.Note("video window destroyed");
        graphs_when_video_window_went = platform.live_graphs();
        running_when_video_window_went = platform.last_graph() && platform.last_graph()->running;
    });

    form->close();
    EXPECT_FALSE(graph->running) << "the graph still runs after the window closed";
    EXPECT_FALSE(graph->notify) << "the graph can still call into the window";
    form.reset();
    platform.Note("window gone");
    ShutDownAfterWindow(state, platform);

    EXPECT_EQ(graphs_when_video_window_went, 1) << "the graph went before the window";
    EXPECT_FALSE(running_when_video_window_went);
    // FormDestroy's CoUninitialize and the native windows both go with the window, in
    // whichever order Qt destroys it; the graph was stopped before either, and is released
    // after both.
    auto expect_order = [this](const std::vector<std::string>& entries) {
        std::size_t at = 0;
        for (const std::string& entry : entries) {
            const std::size_t found = platform.Find(entry, at);
            ASSERT_NE(found, fake::FakePlatform::npos) << entry << " missing or out of order";
            at = found + 1;
        }
    };
    expect_order({"Stop", "video window destroyed", "window gone", "CoUninitialize"});
    expect_order({"Stop", "CoUninitialize", "window gone", "CoUninitialize"});
    // Once the window is gone, releasing the graph is all: no Stop of its own.
    EXPECT_EQ(platform.Find("Stop", platform.Find("window gone")), fake::FakePlatform::npos);
    EXPECT_EQ(platform.live_graphs(), 0);
    EXPECT_EQ(platform.com_count(), 0);
    EXPECT_FALSE(state.FilterGraph);
    EXPECT_TRUE(state.VideoMonikers.empty());
    EXPECT_TRUE(state.AudioMonikers.empty());
}

}  // namespace
}  // namespace apptest
