// The stream format page: the capture formats of the camera, the one in use marked. The graph
// is stopped while it is open, so the choice takes effect when the graph runs again.
#pragma once

#include <vector>

#include "capture/pages/property_pages.h"

class QListWidget;

namespace capture {

// "YUY2  640 × 480  30 кадр/с"
QString FormatLabel(const VideoFormat& format);

class StreamFormatPage : public PropertyPage {
    Q_OBJECT
  public:
    StreamFormatPage(ComPtr<IAMStreamConfig> config, QWidget* parent = nullptr);

    void Apply() override;
    void Revert() override {}

  private:
    ComPtr<IAMStreamConfig> config_;
    std::vector<VideoFormat> formats_;
    int current_ = -1;
    QListWidget* list_ = nullptr;
};

}  // namespace capture
