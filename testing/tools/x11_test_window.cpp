// kestavion-x11-test-window: an ordinary X client for the tests of the real desktop.
//
//   kestavion-x11-test-window --title T --record FILE --ready FILE [--pid N]
//       A window titled T (with _NET_WM_PID, N when given, and WM_CLIENT_MACHINE, as toolkits set
//       them). Once it has
//       the keyboard focus it writes FILE given by --ready. It appends to the --record FILE, as
//       UTF-8, every character its key presses type (looked up as an Xlib client does, refreshing
//       its key map when the map changes), on Ctrl+V (and no other modifier) the CLIPBOARD's text,
//       and any other shortcut as "<ctrl+alt+super+KEY>" with the modifiers it had.
//   kestavion-x11-test-window --grab ctrl+alt+F8 --ready FILE
//       Another program holding a chord: a passive grab on the root window, then FILE.
// It runs until it is terminated.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "kestavion_base/utf.hpp"
#include "vk_keysym.hpp"

namespace {

void append_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

void touch(const std::string& path) { std::ofstream(path) << "ready\n"; }

// Asks for the focus until it comes: the window manager may still be starting when the window maps.
void ask_for_focus(Display* dpy, Window win) {
  XEvent m{};
  m.xclient.type = ClientMessage;
  m.xclient.window = win;
  m.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  m.xclient.format = 32;
  m.xclient.data.l[0] = 2;  // a pager's request
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &m);
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XFlush(dpy);
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

int grab(Display* dpy, std::string_view chord, const std::string& ready) {
  unsigned mods = 0;
  std::string key;
  std::size_t at = 0;
  while (at <= chord.size()) {
    const std::size_t end = std::min(chord.find('+', at), chord.size());
    const std::string part(chord.substr(at, end - at));
    if (part == "ctrl") mods |= ControlMask;
    else if (part == "alt") mods |= Mod1Mask;
    else if (part == "shift") mods |= ShiftMask;
    else if (part == "super") mods |= Mod4Mask;
    else key = part;
    at = end + 1;
  }
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()));
  if (code == 0) return 2;
  XGrabKey(dpy, code, mods, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  touch(ready);
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Testfenster";
  std::string record;
  std::string ready;
  std::string chord;
  long pid = getpid();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--title") title = argv[i + 1];
    else if (option == "--record") record = argv[i + 1];
    else if (option == "--ready") ready = argv[i + 1];
    else if (option == "--grab") chord = argv[i + 1];
    else if (option == "--pid") pid = std::atol(argv[i + 1]);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("kestavion-x11-test-window: no display\n", stderr);
    return 1;
  }
  XSetErrorHandler(&ignore_errors);  // a focus request before the window is viewable fails harmlessly
  // Load the key map now, as a client that has been running a while has: Xlib learns of map
  // changes only from its first key lookup on.
  XkbKeycodeToKeysym(dpy, 38, 0, 0);
  if (!chord.empty()) return grab(dpy, chord, ready);

  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 480, 240, 0, 0, 0xFFFFFF);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom transfer = XInternAtom(dpy, "KV_TEST_PASTE", False);
  XStoreName(dpy, win, title.c_str());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  XChangeProperty(dpy, win, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace, reinterpret_cast<unsigned char*>(host),
                  static_cast<int>(std::strlen(host)));
  XSelectInput(dpy, win, KeyPressMask | FocusChangeMask | PropertyChangeMask | StructureNotifyMask);
  XMapRaised(dpy, win);
  XFlush(dpy);

  bool focused = false;
  bool mapped = false;
  for (;;) {
    if (!XPending(dpy)) {
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, 500) == 0 && mapped && !focused) ask_for_focus(dpy, win);
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    switch (e.type) {
      case MapNotify:
        mapped = true;
        break;
      case FocusIn:
        if (!focused) touch(ready);
        focused = true;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case KeyPress: {
        char ignored[32];
        KeySym keysym = NoSymbol;
        XLookupString(&e.xkey, ignored, sizeof ignored, &keysym, nullptr);
        if (IsModifierKey(keysym)) break;
        const unsigned mods = e.xkey.state & (ControlMask | Mod1Mask | Mod4Mask | ShiftMask);
        if (mods == ControlMask && (keysym == XK_v || keysym == XK_V)) {
          XConvertSelection(dpy, clipboard, utf8, transfer, win, e.xkey.time);
          break;
        }
        if (mods & (ControlMask | Mod1Mask | Mod4Mask)) {  // a shortcut types nothing: it is noted
          std::string note = "<";
          if (mods & ControlMask) note += "ctrl+";
          if (mods & Mod1Mask) note += "alt+";
          if (mods & Mod4Mask) note += "super+";
          if (mods & ShiftMask) note += "shift+";
          const char* name = XKeysymToString(keysym);
          append_file(record, note + (name ? name : "?") + ">");
          break;
        }
        if (const char32_t c = kestavion_platform::real::char_for_keysym(static_cast<std::uint32_t>(keysym))) {
          std::string text;
          kestavion_base::utf::append_utf8(text, c);
          append_file(record, text);
        }
        break;
      }
      case SelectionNotify: {
        if (e.xselection.property == None) break;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, win, transfer, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success && data) {
          append_file(record, std::string_view(reinterpret_cast<const char*>(data), count));
          XFree(data);
        }
        break;
      }
      default: break;
    }
  }
}
