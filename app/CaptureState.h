// Every long-lived object of the program, in one record that outlives the window.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/dshow.h"
#include "motion/frame.h"
#include "motion/motion_monitor.h"

struct RECT {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct CaptureState {
    bool IsRecording = false;
    QString RecordFileName;

    ComPtr<ICreateDevEnum> DevEnum;
    ComPtr<IEnumMoniker> MonikerEnum;
    ComPtr<IMoniker> CurrentMoniker;
    ComPtr<IPropertyBag> PropBag;
    VARIANT FriendlyNameValue;
    std::vector<ComPtr<IMoniker>> VideoMonikers;
    std::vector<ComPtr<IMoniker>> AudioMonikers;

    ComPtr<IGraphBuilder> FilterGraph;
    ComPtr<ICaptureGraphBuilder2> CaptureBuilder;
    ComPtr<IBaseFilter> VideoFilter;
    ComPtr<IBaseFilter> AudioFilter;
    ComPtr<IBaseFilter> AviMux;
    ComPtr<IFileSinkFilter> FileSink;
    ComPtr<IMediaControl> MediaControl;
    ComPtr<IVideoWindow> VideoWindow;
    RECT VideoRect;

    std::optional<motion::Frame> PreviousFrame;
    // The motion monitor keeps IdleTicks and the motion lamp's tag.
    motion::MotionMonitor Monitor;
    std::int32_t BlinkTicks = 0;

    // In the order the graph is released: the filters first, the graph last.
    void ReleaseGraph() {
        AudioFilter = nullptr;
        VideoFilter = nullptr;
        VideoWindow = nullptr;
        MediaControl = nullptr;
        FileSink = nullptr;
        AviMux = nullptr;
        CaptureBuilder = nullptr;
        FilterGraph = nullptr;
    }
};
