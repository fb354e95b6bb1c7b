#!/usr/bin/env python3
"""The two X11 steps the start-up benchmark needs to put the program into its tray.

  tray_host.py host        owns the system-tray selection until killed, so Qt sees a tray
                           (dock requests are accepted and ignored: nothing is drawn)
  tray_host.py close PID   asks the shown, titled top-level windows of process PID to close,
                           as the title bar's close button does (WM_DELETE_WINDOW)
  tray_host.py shown PID   exits 0 when process PID shows a titled top-level window

Plain libX11 through ctypes: no window manager or tray program needs installing.
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Window = Atom = ctypes.c_ulong


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage), ("pad", ctypes.c_long * 24)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XCreateSimpleWindow.restype = Window
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                    ctypes.c_ulong]
x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, Atom, Window, ctypes.c_ulong]
x11.XGetSelectionOwner.restype = Window
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, Atom]
x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                           ctypes.POINTER(Event)]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window),
                           ctypes.POINTER(Window), ctypes.POINTER(ctypes.POINTER(Window)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, Atom, ctypes.POINTER(Atom),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", Window), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(WindowAttributes)]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]

CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY_MASK = 1 << 17
XA_CARDINAL = 6
IS_VIEWABLE = 2


def display():
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("tray_host: cannot open the display")
    return dpy


def atom(dpy, name):
    return x11.XInternAtom(dpy, name.encode(), 0)


def send(dpy, target, window, message_type, data, mask):
    event = Event()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = message_type
    event.client.format = 32
    for i, value in enumerate(data):
        event.client.data[i] = value
    x11.XSendEvent(dpy, target, 0, mask, ctypes.byref(event))
    x11.XFlush(dpy)


def host():
    dpy = display()
    root = x11.XDefaultRootWindow(dpy)
    selection = atom(dpy, "_NET_SYSTEM_TRAY_S0")
    owner = x11.XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)
    x11.XSetSelectionOwner(dpy, selection, owner, 0)
    if x11.XGetSelectionOwner(dpy, selection) != owner:
        sys.exit("tray_host: another tray owns the display")
    # Clients that started before the tray learn of it from this announcement.
    send(dpy, root, root, atom(dpy, "MANAGER"), [0, selection, owner], STRUCTURE_NOTIFY_MASK)
    # Ended by a signal: the default action, as a Python handler would wait for XNextEvent.
    print("tray ready", flush=True)
    event = Event()
    while True:
        x11.XNextEvent(dpy, ctypes.byref(event))


def window_pid(dpy, window, pid_atom):
    actual_type, actual_format = Atom(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    status = x11.XGetWindowProperty(dpy, window, pid_atom, 0, 1, 0, XA_CARDINAL,
                                    ctypes.byref(actual_type), ctypes.byref(actual_format),
                                    ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    if status != 0 or not data.value:
        return None
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
    x11.XFree(data)
    return pid


def titled(dpy, window):
    name = ctypes.c_char_p()
    if not x11.XFetchName(dpy, window, ctypes.byref(name)) or not name.value:
        return False
    x11.XFree(name)
    return True


def shown_windows(dpy, pid):
    """The process's mapped top-level windows that carry a title: its main window, not its
    helpers (the tray icon's own window, a notice balloon)."""
    root = x11.XDefaultRootWindow(dpy)
    root_return, parent = Window(), Window()
    children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
    x11.XQueryTree(dpy, root, ctypes.byref(root_return), ctypes.byref(parent),
                   ctypes.byref(children), ctypes.byref(count))
    pid_atom = atom(dpy, "_NET_WM_PID")
    attributes = WindowAttributes()
    found = []
    for i in range(count.value):
        if window_pid(dpy, children[i], pid_atom) != pid:
            continue
        x11.XGetWindowAttributes(dpy, children[i], ctypes.byref(attributes))
        if attributes.map_state == IS_VIEWABLE and titled(dpy, children[i]):
            found.append(children[i])
    if children:
        x11.XFree(children)
    return found


def close(pid):
    dpy = display()
    windows = shown_windows(dpy, pid)
    protocols, delete = atom(dpy, "WM_PROTOCOLS"), atom(dpy, "WM_DELETE_WINDOW")
    for window in windows:
        send(dpy, window, window, protocols, [delete, 0], 0)
    x11.XCloseDisplay(dpy)
    if not windows:
        sys.exit(f"tray_host: no window of process {pid}")


def shown(pid):
    dpy = display()
    windows = shown_windows(dpy, pid)
    x11.XCloseDisplay(dpy)
    sys.exit(0 if windows else 1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["host"]:
        host()
    elif len(sys.argv) == 3 and sys.argv[1] in ("close", "shown"):
        {"close": close, "shown": shown}[sys.argv[1]](int(sys.argv[2]))
    else:
        sys.exit(__doc__)
