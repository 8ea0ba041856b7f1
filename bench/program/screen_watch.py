"""Waits for a colour to appear on the X screen, reading the root window through libX11."""

import ctypes
import ctypes.util
import re
import time

Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as bytes_per_line.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.width = self.x11.XDisplayWidth(self.display, 0)
        self.height = self.x11.XDisplayHeight(self.display, 0)

    def grab(self):
        """The whole screen, B G R X bytes per pixel, rows one after the other."""
        image = self.x11.XGetImage(self.display, self.root, 0, 0, self.width, self.height,
                                   ALL_PLANES, Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            contents = image.contents
            assert contents.bits_per_pixel == 32, contents.bits_per_pixel
            return ctypes.string_at(contents.data, contents.bytes_per_line * contents.height)
        finally:
            self.x11.XDestroyImage(image)


def colour_pattern(rgb, tolerance, run):
    """Bytes of `run` pixels in a row, each within `tolerance` of the colour (r, g, b)."""
    def channel(value):
        low, high = max(0, value - tolerance), min(255, value + tolerance)
        return b"[" + re.escape(bytes([low])) + b"-" + re.escape(bytes([high])) + b"]"
    r, g, b = rgb
    return re.compile(b"(?:" + channel(b) + channel(g) + channel(r) + b".){" + str(run).encode()
                      + b"}", re.S)


def wait_for_colour(screen, pattern, deadline, alive):
    """Monotonic time of the first grab that holds the pattern; None when `alive()` turns
    false or the deadline passes first. Each grab takes a few ms: that is the resolution."""
    while time.monotonic() < deadline:
        taken = time.monotonic()
        if pattern.search(screen.grab()):
            return taken
        if not alive():
            return None
    return None
