#!/usr/bin/env python3
"""Asks for what a user does with a window's title bar, as a window manager's client
would: "close" sends WM_DELETE_WINDOW to the window (its close button, not a forced
destroy); "maximize" asks the window manager through _NET_WM_STATE.
Usage: wm_message.py close|maximize WINDOW-ID"""
import ctypes
import sys

ClientMessage = 33
SubstructureNotifyMask = 1 << 19
SubstructureRedirectMask = 1 << 20


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def main() -> int:
    action, window = sys.argv[1], int(sys.argv[2], 0)
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    atom = lambda name: x11.XInternAtom(display, name, 0)
    event = XEvent()
    event.xclient.type = ClientMessage
    event.xclient.window = window
    event.xclient.format = 32
    if action == "close":
        event.xclient.message_type = atom(b"WM_PROTOCOLS")
        event.xclient.data[0] = atom(b"WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    elif action == "maximize":
        event.xclient.message_type = atom(b"_NET_WM_STATE")
        event.xclient.data[0] = 1  # add
        event.xclient.data[1] = atom(b"_NET_WM_STATE_MAXIMIZED_VERT")
        event.xclient.data[2] = atom(b"_NET_WM_STATE_MAXIMIZED_HORZ")
        event.xclient.data[3] = 1  # from an application
        x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0,
                       SubstructureRedirectMask | SubstructureNotifyMask, ctypes.byref(event))
    else:
        print(f"unknown action {action}", file=sys.stderr)
        return 2
    x11.XFlush(display)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
