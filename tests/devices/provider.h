/* Lists the configured test devices to GstDeviceMonitor. */
#ifndef VISTRELTEST_PROVIDER_H
#define VISTRELTEST_PROVIDER_H

#include <gst/gst.h>

/* Wraps the declarations in extern "C" when compiled as C++, so C++ tests can use the device and
   provider types these macros declare. */
G_BEGIN_DECLS

#define VT_TYPE_DEVICE (vt_device_get_type())
G_DECLARE_FINAL_TYPE(VtDevice, vt_device, VT, DEVICE, GstDevice)

#define VT_TYPE_DEVICE_PROVIDER (vt_device_provider_get_type())
G_DECLARE_FINAL_TYPE(VtDeviceProvider, vt_device_provider, VT, DEVICE_PROVIDER, GstDeviceProvider)

G_END_DECLS

#endif
