"""Waits for a colour to appear on the X screen: woken by the X server's damage events (every
drawing on the screen is reported with its rectangle), it reads only the rectangles drawn, a
few rows of each, through libX11."""

import ctypes
import ctypes.util
import re
import select
import time

Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
# XDamageReportRawRectangles: one event per drawing, none coalesced, nothing to acknowledge.
DAMAGE_REPORT_RAW_RECTANGLES = 0
DAMAGE_NOTIFY = 0
# Rows read of each drawn rectangle: the picture fills its window, other drawings hold no
# row of its colour.
ROWS_PER_RECTANGLE = 8


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as bits_per_pixel.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong),
                ("damage", ctypes.c_ulong), ("level", ctypes.c_int), ("more", ctypes.c_int),
                ("timestamp", ctypes.c_ulong), ("area", XRectangle),
                ("geometry", XRectangle)]


class XEvent(ctypes.Union):
    # Xlib's XEvent is 24 longs whatever its kind.
    _fields_ = [("type", ctypes.c_int), ("damage", XDamageNotifyEvent),
                ("pad", ctypes.c_long * 24)]


class Screen:
    def __init__(self):
        x11 = self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        damage = self.damage = ctypes.CDLL(
            ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_int)]
        damage.XDamageCreate.restype = ctypes.c_ulong
        damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.display)
        self.width = x11.XDisplayWidth(self.display, 0)
        self.height = x11.XDisplayHeight(self.display, 0)
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not damage.XDamageQueryExtension(self.display, ctypes.byref(event_base),
                                            ctypes.byref(error_base)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.damage_notify = event_base.value + DAMAGE_NOTIFY
        # On the root window it reports what is drawn in every window on the screen.
        damage.XDamageCreate(self.display, self.root, DAMAGE_REPORT_RAW_RECTANGLES)
        x11.XSync(self.display, 0)

    def grab(self, x=0, y=0, width=None, height=None):
        """A rectangle of the screen (the whole screen by default), B G R X bytes per pixel,
        rows one after the other."""
        width = self.width if width is None else width
        height = self.height if height is None else height
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, ALL_PLANES,
                                   Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            contents = image.contents
            assert contents.bits_per_pixel == 32, contents.bits_per_pixel
            return ctypes.string_at(contents.data, contents.bytes_per_line * contents.height)
        finally:
            self.x11.XDestroyImage(image)

    def drawn(self):
        """The rectangles (x, y, width, height) drawn since the last call, clipped to the
        screen; empty when nothing was."""
        rectangles = []
        event = XEvent()
        while self.x11.XPending(self.display):
            self.x11.XNextEvent(self.display, ctypes.byref(event))
            if event.type != self.damage_notify:
                continue
            area = event.damage.area
            x, y = max(0, area.x), max(0, area.y)
            width = min(area.x + area.width, self.width) - x
            height = min(area.y + area.height, self.height) - y
            if width > 0 and height > 0:
                rectangles.append((x, y, width, height))
        return rectangles

    def wait_drawn(self, timeout):
        """Waits up to `timeout` seconds for the X connection to have something to read."""
        select.select([self.x11.XConnectionNumber(self.display)], [], [], max(0.0, timeout))


def colour_pattern(rgb, tolerance, run):
    """Bytes of `run` pixels in a row, each within `tolerance` of the colour (r, g, b)."""
    def channel(value):
        low, high = max(0, value - tolerance), min(255, value + tolerance)
        return b"[" + re.escape(bytes([low])) + b"-" + re.escape(bytes([high])) + b"]"
    r, g, b = rgb
    return re.compile(b"(?:" + channel(b) + channel(g) + channel(r) + b".){" + str(run).encode()
                      + b"}", re.S)


def holds(screen, pattern, rectangle):
    """Whether a few rows spread over the rectangle hold the pattern."""
    x, y, width, height = rectangle
    rows = min(height, ROWS_PER_RECTANGLE)
    return any(pattern.search(screen.grab(x, y + (2 * i + 1) * height // (2 * rows), width, 1))
               for i in range(rows))


def forget_drawn(screen):
    """Drops what was drawn so far: what follows is new."""
    screen.x11.XSync(screen.display, 0)
    screen.drawn()


def wait_for_colour(screen, pattern, deadline, alive):
    """Monotonic time at which the damage event of the first drawing that shows the pattern
    was read; None when `alive()` turns false or the deadline passes first. Events are read as
    they come; the rows read of each take a fraction of a millisecond: that is the
    resolution."""
    while time.monotonic() < deadline:
        rectangles = screen.drawn()
        arrived = time.monotonic()
        if any(holds(screen, pattern, rectangle) for rectangle in rectangles):
            return arrived
        if not alive():
            return None
        screen.wait_drawn(min(0.05, deadline - time.monotonic()))
    return None
