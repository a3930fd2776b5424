// kivora_window_probe TITLE shot OUT.png | TITLE close | TITLE key KEYSYM
// Finds the top-level X11 window with the given title, then saves a picture
// of it (as the X server shows it), asks it to close through
// WM_DELETE_WINDOW, as a window manager's close button does, or gives it the
// focus and presses a key on the keyboard (XTest), as an operator would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

// Prefers the UTF-8 _NET_WM_NAME property and falls back to the older name through XFetchName.
// Returns an empty string when neither is set.
std::string titleOf(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    // Uses count as the length rather than a terminator. For 8-bit UTF8_STRING data it is the
    // number of bytes.
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Depth-first over the window tree, returning the first window whose title matches and which is
// viewable, so unmapped windows with the same title are passed over. Returns 0 when nothing
// matches or the tree cannot be read.
Window find(Display* dpy, Window w, const std::string& title) {
  XWindowAttributes attrs;
  if (titleOf(dpy, w) == title && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) return w;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool shot = argc >= 3 && std::strcmp(argv[2], "shot") == 0;
  const bool key = argc >= 3 && std::strcmp(argv[2], "key") == 0;
  // shot and key need exactly four arguments, one of them the output file or keysym.
  if (argc < 3 || ((shot || key) && argc != 4) || (!shot && !key && std::strcmp(argv[2], "close") != 0)) {
    std::fprintf(stderr, "usage: kivora_window_probe TITLE shot OUT.png | TITLE close | TITLE key KEYSYM\n");
    return 2;
  }
  // Xlib calls below need an X11 display, so GDK is kept from choosing another backend.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window_probe: no X display\n");
    return 1;
  }
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  // The search starts at the root, so windows nested under a window manager's frames are found
  // too.
  Window w = find(dpy, DefaultRootWindow(dpy), argv[1]);
  if (!w) {
    std::fprintf(stderr, "window_probe: no visible window titled \"%s\"\n", argv[1]);
    return 1;
  }

  if (std::strcmp(argv[2], "close") == 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // The window itself decides what to do with WM_DELETE_WINDOW, just as it would for a close
    // button.
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    // Flushes the event to the server before the process exits.
    XSync(dpy, False);
    return 0;
  }

  if (key) {
    const KeySym sym = XStringToKeysym(argv[3]);
    // A keysym that is unknown, or not on the current keyboard map, gives code 0 and is refused
    // below.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    int ev, err, major, minor;
    if (!code || !XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
      std::fprintf(stderr, "window_probe: cannot press %s here\n", argv[3]);
      return 1;
    }
    // The window is raised and focused, and the focus is synced before pressing, so the faked key
    // goes to it.
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    // A press followed by a release, as one keystroke.
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    return 0;
  }

  // Fails when the window was destroyed after it was found.
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, w);
  if (!foreign) {
    std::fprintf(stderr, "window_probe: the window went away\n");
    return 1;
  }
  const int width = gdk_window_get_width(foreign);
  const int height = gdk_window_get_height(foreign);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(foreign, 0, 0, width, height);
  if (!picture) {
    std::fprintf(stderr, "window_probe: could not read the window's pixels\n");
    return 1;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture, argv[3], "png", &error, nullptr)) {
    std::fprintf(stderr, "window_probe: %s\n", error->message);
    return 1;
  }
  // How many colours the picture holds tells a drawn page from a blank one.
  std::set<uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  // Rows stop once 1000 colours are seen, checked per row. A row may push the count somewhat past
  // 1000.
  for (int y = 0; y < height && colours.size() < 1000; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows may be padded, so the row stride is used rather than width times channels.
      const guchar* px = pixels + y * stride + x * channels;
      // Packs RGB into one 24-bit value, ignoring any alpha channel.
      colours.insert(uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
    }
  // For example, "800x600 colours=1" is an all-blank window.
  std::printf("%dx%d colours=%zu\n", width, height, colours.size());
  g_object_unref(picture);
  g_object_unref(foreign);
  return 0;
}
