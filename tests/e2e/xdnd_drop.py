#!/usr/bin/env python3
"""Drops files on an X window the way a file manager does, over the XDND protocol
(version 5): enter, position, drop, answering the target's request for the
"text/uri-list" data. Usage: xdnd_drop.py WINDOW-ID PATH...

Every wait is bounded; exits non-zero when the target does not accept or finish."""
import ctypes
import os
import sys
import time
import urllib.parse

ClientMessage = 33
SelectionRequest = 30
SelectionNotify = 31
PropModeReplace = 0
CurrentTime = 0


class XAnyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XSelectionRequestEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong),
                ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong),
                ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xany", XAnyEvent), ("xclient", XClientMessageEvent),
                ("xselectionrequest", XSelectionRequestEvent),
                ("xselection", XSelectionEvent), ("pad", ctypes.c_long * 24)]


def load_x11():
    x11 = ctypes.CDLL("libX11.so.6")
    vp, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
    x11.XOpenDisplay.restype = vp
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ul
    x11.XDefaultRootWindow.argtypes = [vp]
    x11.XInternAtom.restype = ul
    x11.XInternAtom.argtypes = [vp, ctypes.c_char_p, i]
    x11.XCreateSimpleWindow.restype = ul
    x11.XCreateSimpleWindow.argtypes = [vp, ul, i, i, ctypes.c_uint, ctypes.c_uint,
                                        ctypes.c_uint, ul, ul]
    x11.XSendEvent.argtypes = [vp, ul, i, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [vp]
    x11.XPending.argtypes = [vp]
    x11.XNextEvent.argtypes = [vp, ctypes.POINTER(XEvent)]
    x11.XSetSelectionOwner.argtypes = [vp, ul, ul, ul]
    x11.XChangeProperty.argtypes = [vp, ul, ul, ul, i, i, ctypes.c_char_p, i]
    x11.XGetGeometry.argtypes = [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(i), ctypes.POINTER(i),
                                 ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                                 ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
    x11.XTranslateCoordinates.argtypes = [vp, ul, ul, i, i, ctypes.POINTER(i), ctypes.POINTER(i),
                                          ctypes.POINTER(ul)]
    x11.XCloseDisplay.argtypes = [vp]
    return x11


def main() -> int:
    target = int(sys.argv[1], 0)
    paths = sys.argv[2:]
    uri_list = "".join("file://" + urllib.parse.quote(os.path.abspath(p)) + "\r\n" for p in paths)

    x11 = load_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        print("xdnd_drop: cannot open the display", file=sys.stderr)
        return 1
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
    root = x11.XDefaultRootWindow(display)
    source = x11.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
    uri_type = atom("text/uri-list")
    xdnd_selection = atom("XdndSelection")

    # The middle of the target, in root coordinates.
    root_ret, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
    width, height, border, depth = (ctypes.c_uint() for _ in range(4))
    x11.XGetGeometry(display, target, ctypes.byref(root_ret), ctypes.byref(gx), ctypes.byref(gy),
                     ctypes.byref(width), ctypes.byref(height), ctypes.byref(border),
                     ctypes.byref(depth))
    rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x11.XTranslateCoordinates(display, target, root, width.value // 2, height.value // 2,
                              ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))

    def send(message, data):
        event = XEvent()
        event.xclient.type = ClientMessage
        event.xclient.window = target
        event.xclient.message_type = atom(message)
        event.xclient.format = 32
        for index, value in enumerate(data):
            event.xclient.data[index] = value
        x11.XSendEvent(display, target, 0, 0, ctypes.byref(event))
        x11.XFlush(display)

    def answer_request(request):
        reply = XEvent()
        reply.xselection.type = SelectionNotify
        reply.xselection.requestor = request.requestor
        reply.xselection.selection = request.selection
        reply.xselection.target = request.target
        reply.xselection.time = request.time
        reply.xselection.property = 0
        if request.target == uri_type:
            data = uri_list.encode()
            x11.XChangeProperty(display, request.requestor, request.property, uri_type, 8,
                                PropModeReplace, data, len(data))
            reply.xselection.property = request.property
        x11.XSendEvent(display, request.requestor, 0, 0, ctypes.byref(reply))
        x11.XFlush(display)

    def wait_for(message, seconds=10.0):
        """Serves data requests until the named client message arrives."""
        wanted = atom(message)
        deadline = time.monotonic() + seconds
        event = XEvent()
        while time.monotonic() < deadline:
            while x11.XPending(display):
                x11.XNextEvent(display, ctypes.byref(event))
                if event.type == SelectionRequest:
                    answer_request(event.xselectionrequest)
                elif event.type == ClientMessage and event.xclient.message_type == wanted:
                    return [event.xclient.data[i] for i in range(5)]
            time.sleep(0.01)
        return None

    x11.XSetSelectionOwner(display, xdnd_selection, source, CurrentTime)
    send("XdndEnter", [source, 5 << 24, uri_type, 0, 0])
    send("XdndPosition", [source, 0, (rx.value << 16) | ry.value, CurrentTime, atom("XdndActionCopy")])
    status = wait_for("XdndStatus")
    if not status or not status[1] & 1:
        print("xdnd_drop: the target did not accept the drag", file=sys.stderr)
        return 1
    # One more move inside the window.
    send("XdndPosition", [source, 0, ((rx.value + 5) << 16) | (ry.value + 5), CurrentTime,
                          atom("XdndActionCopy")])
    wait_for("XdndStatus")
    send("XdndDrop", [source, 0, CurrentTime, 0, 0])
    finished = wait_for("XdndFinished")
    x11.XCloseDisplay(display)
    if not finished:
        print("xdnd_drop: the target did not finish the drop", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
