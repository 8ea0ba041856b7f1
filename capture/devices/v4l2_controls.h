// A camera's own controls through V4L2: what the driver reports, as the control page shows it,
// and a thin layer of ioctls on the device node.
#pragma once

#include <linux/videodev2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/device_controls.h"

namespace capture {

// How one control the driver reports is shown; nothing for controls the page leaves out
// (disabled ones, class headings, strings, bit masks, arrays and other compound values, menus
// without a single item). `menu` holds the driver's answers to VIDIOC_QUERYMENU for this
// control; indices the driver refused are simply absent.
std::optional<ControlDescription> DescribeV4l2Control(const v4l2_query_ext_ctrl& query,
                                                      const std::vector<v4l2_querymenu>& menu);

// The older query, as the extended one would have answered it.
v4l2_query_ext_ctrl ExtendedQuery(const v4l2_queryctrl& query);

// The camera's controls on its device node (e.g. "/dev/video0"); nullptr when the node cannot
// be opened or is no V4L2 device.
std::unique_ptr<ControlDevice> OpenV4l2Controls(const std::string& node_path);

}  // namespace capture
