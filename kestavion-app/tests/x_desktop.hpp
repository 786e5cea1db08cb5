#pragma once
// The X display as the tests see it (Xlib): window properties set by the program and by the window
// manager (EWMH), geometry, pixels on screen, input shapes, and a pointer and a keyboard driven
// through XTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace x_desktop {

struct Geometry {
  int x = 0;  // the window's top-left corner on the screen
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  bool viewable = false;
};

class XDesktop {
 public:
  XDesktop() : d_(XOpenDisplay(nullptr)) {
    if (!d_) throw std::runtime_error("no X display");
    root_ = DefaultRootWindow(d_);
  }
  ~XDesktop() { XCloseDisplay(d_); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  Display* display() const { return d_; }
  Window root() const { return root_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // An ATOM[] property (_NET_WM_STATE, _NET_WM_WINDOW_TYPE) as names.
  std::vector<std::string> atoms(Window w, const char* property) const {
    std::vector<std::string> out;
    for (long a : longs(w, property, XA_ATOM)) {
      if (char* name = XGetAtomName(d_, static_cast<Atom>(a))) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    return out;
  }
  bool has_atom(Window w, const char* property, const std::string& value) const {
    const auto list = atoms(w, property);
    return std::find(list.begin(), list.end(), value) != list.end();
  }

  // A 32-bit property (CARDINAL, WINDOW, ATOM) as numbers.
  std::vector<long> longs(Window w, const char* property, Atom type = AnyPropertyType) const {
    std::vector<long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(property), 0, 1 << 24, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      const auto* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  }

  // The first window below `from` (the root by default) with this WM_NAME and WM_CLASS class (the
  // program's windows are "Kestavion"; its other X windows have no class).
  std::optional<Window> named(const std::string& name, const std::string& wm_class,
                              std::optional<Window> from = std::nullopt) const {
    const Window w = from.value_or(root_);
    char* title = nullptr;
    if (XFetchName(d_, w, &title) && title) {
      bool match = name == title;
      XFree(title);
      XClassHint hint{};
      if (match && XGetClassHint(d_, w, &hint)) {
        match = hint.res_class && wm_class == hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) return w;
      }
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = named(name, wm_class, children[i]);
    if (children) XFree(children);
    return found;
  }

  std::optional<Window> active_window() const {
    auto v = longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (v.empty() || v[0] == 0) return std::nullopt;
    return static_cast<Window>(v[0]);
  }

  // The managed windows, bottom to top.
  std::vector<Window> stacking() const {
    std::vector<Window> out;
    for (long v : longs(root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) out.push_back(static_cast<Window>(v));
    return out;
  }

  Geometry geometry(Window w) const {
    Geometry g;
    XWindowAttributes a{};
    XSync(d_, False);
    if (!XGetWindowAttributes(d_, w, &a)) return g;
    Window child = 0;
    XTranslateCoordinates(d_, w, root_, 0, 0, &g.x, &g.y, &child);
    g.width = static_cast<unsigned>(a.width);
    g.height = static_cast<unsigned>(a.height);
    g.viewable = a.map_state == IsViewable;
    return g;
  }

  // The colour on screen at a point, 0xRRGGBB.
  std::uint32_t pixel(int x, int y) const {
    XImage* img = XGetImage(d_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  // The colours of a rectangle of the screen, row by row, 0xRRGGBB.
  std::vector<std::uint32_t> pixels(int x, int y, unsigned width, unsigned height) const {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(d_, root_, x, y, width, height, AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>(width) * height);
    for (unsigned row = 0; row < height; ++row) {
      for (unsigned col = 0; col < width; ++col) {
        out.push_back(static_cast<std::uint32_t>(XGetPixel(img, static_cast<int>(col), static_cast<int>(row))) & 0xFFFFFF);
      }
    }
    XDestroyImage(img);
    return out;
  }

  // Bits per pixel of the window's visual (32: with an alpha channel).
  int depth(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) ? a.depth : 0;
  }

  // A compositing manager runs on the screen.
  bool composited() const { return XGetSelectionOwner(d_, atom("_NET_WM_CM_S0")) != 0; }

  // The window accepts no pointer input anywhere (an empty input shape).
  bool input_shape_empty(Window w) const {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count == 0;
  }

  // WM_HINTS' input field: false when the window never wants the keyboard focus.
  std::optional<bool> accepts_input(Window w) const {
    XWMHints* h = XGetWMHints(d_, w);
    if (!h) return std::nullopt;
    std::optional<bool> out;
    if (h->flags & InputHint) out = h->input != 0;
    XFree(h);
    return out;
  }

  // WM_NORMAL_HINTS' minimum size.
  std::optional<std::pair<int, int>> min_size(Window w) const {
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(d_, w, &h, &supplied) || !(h.flags & PMinSize)) return std::nullopt;
    return std::pair{h.min_width, h.min_height};
  }

  // A move as the user makes it with the window manager (a request the manager carries out).
  void move(Window w, int x, int y) const {
    XMoveWindow(d_, w, x, y);
    XSync(d_, False);
  }

  // A resize as the user makes it with the window manager.
  void resize(Window w, unsigned width, unsigned height) const {
    XResizeWindow(d_, w, width, height);
    XSync(d_, False);
  }

  // The window manager's close (the title bar's close button, Alt+F4 and the like).
  void close(Window w) const { client_message(w, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0}); }

  void pointer_to(int x, int y) const {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }
  void button(unsigned b, bool down) const {
    XTestFakeButtonEvent(d_, b, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void click(int x, int y) const {
    pointer_to(x, y);
    button(1, true);
    button(1, false);
  }

  // A key by its keysym name ("Control_L", "Super_L", "j", "Tab"), pressed or let go as the
  // keyboard does: the X server sends it to the window with the input focus.
  void key(const char* keysym, bool down) const {
    const KeySym sym = XStringToKeysym(keysym);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d_, sym);
    if (code == 0) throw std::runtime_error(std::string("no key for ") + keysym);
    XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  // Pressed and let go.
  void tap(const char* keysym) const {
    key(keysym, true);
    key(keysym, false);
  }
  // `keysyms` pressed in order and let go in reverse order.
  void chord(const std::vector<const char*>& keysyms) const {
    for (const char* k : keysyms) key(k, true);
    for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k) key(*k, false);
  }

 private:
  void client_message(Window w, const char* type, std::vector<long> data) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }

  Display* d_;
  Window root_;
};

}  // namespace x_desktop
