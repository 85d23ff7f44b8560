/*
 * Reads the active window and window titles from an X server and asks for windows to be minimised,
 * restored or raised. One connection serves two interfaces: property reads go through XCB, which
 * hands errors back with the reply, while window requests go through Xlib and are flushed at once.
 * The constructor looks up the atoms that the later calls compare or send. Titles of differing
 * encodings are turned into UTF-8 and then cut to the title limit.
 */
#include "platform/x11_desktop.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/utf_text.h"

namespace platform {
namespace {

// Enough bytes for 255 UTF-16 units in any UTF-8 spelling.
constexpr std::uint32_t title_read_bytes = 4096;

// ICCCM WM_STATE value of a minimised window.
constexpr std::uint32_t iconic_state = 3;

// _NET_ACTIVE_WINDOW source indication: a pager, that is, on the user's behalf.
constexpr long source_user_action = 2;

// A type of XCB_NONE means that the window exists but lacks the property; a failed request is a
// nullopt around this struct instead.
struct PropertyValue {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

xcb_atom_t intern(xcb_connection_t* xcb, const char* name) {
  // The zero lets the server create an atom that does not exist yet, so XCB_NONE here means that
  // the request failed.
  auto cookie = xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(xcb, cookie, nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Counted per thread, so one thread's reading is not disturbed by X calls on another. Property
// reads add to it; the atom lookups do not.
std::uint64_t& round_trips() {
  thread_local std::uint64_t count = 0;
  return count;
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* xcb, WindowId window, xcb_atom_t property,
                                       std::uint32_t max_bytes) {
  // The protocol counts the length in 4-byte units, so 4096 bytes are asked for as 1024. Accepting
  // any type lets the caller choose the decoding from the type in the reply.
  return xcb_get_property(xcb, 0, static_cast<xcb_window_t>(window), property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          max_bytes / 4);
}

// Errors come back with the reply instead of through Xlib's process-wide
// error handler, so a window that vanished between two calls is just absent.
std::optional<PropertyValue> take_property(xcb_connection_t* xcb, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(xcb, cookie, &error);
  std::free(error);
  if (reply == nullptr) return std::nullopt;
  PropertyValue value;
  value.type = reply->type;
  value.format = reply->format;
  const int length = xcb_get_property_value_length(reply);
  if (length > 0) {
    value.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(length));
  }
  std::free(reply);
  return value;
}

std::optional<PropertyValue> read_property(xcb_connection_t* xcb, WindowId window,
                                           xcb_atom_t property, std::uint32_t max_bytes) {
  ++round_trips();
  return take_property(xcb, ask_property(xcb, window, property, max_bytes));
}

std::optional<std::uint32_t> first_card32(const std::optional<PropertyValue>& value) {
  // The format and size are checked before the copy because another client may have set the
  // property to anything, or to nothing.
  if (!value || value->format != 32 || value->bytes.size() < 4) return std::nullopt;
  std::uint32_t number = 0;
  std::memcpy(&number, value->bytes.data(), sizeof number);
  return number;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::u32string code_points(latin1.begin(), latin1.end());
  for (std::size_t i = 0; i < latin1.size(); ++i) {
    // Where char is signed, the range constructor turns byte E9 into 0xFFFFFFE9, which encode_utf8
    // would replace with U+FFFD. Going through unsigned char gives U+00E9.
    code_points[i] = static_cast<unsigned char>(latin1[i]);
  }
  return encode_utf8(code_points);
}

std::optional<std::string> compound_text_to_utf8(Display* display, const PropertyValue& value) {
  XTextProperty property{};
  property.value =
      reinterpret_cast<unsigned char*>(const_cast<char*>(value.bytes.data()));
  property.encoding = value.type;
  property.format = value.format;
  property.nitems = value.bytes.size();
  char** list = nullptr;
  int count = 0;
  // Negative results are failures. A positive one counts characters that could not be converted,
  // and the text is still used.
  if (Xutf8TextPropertyToTextList(display, &property, &list, &count) < Success ||
      list == nullptr) {
    return std::nullopt;
  }
  std::string text;
  // The property may hold several strings; they are joined without a separator.
  for (int i = 0; i < count; ++i) text += list[i];
  XFreeStringList(list);
  return text;
}

}  // namespace

struct X11Desktop::Atoms {
  xcb_atom_t net_active_window;
  xcb_atom_t net_wm_name;
  xcb_atom_t utf8_string;
  xcb_atom_t compound_text;
  xcb_atom_t wm_state;
};

void init_xlib_threads() {
  static std::once_flag once;
  // XInitThreads has to run before the display is opened, so open() calls this first; call_once
  // makes repeated and concurrent calls harmless.
  std::call_once(once, [] { XInitThreads(); });
}

std::unique_ptr<X11Desktop> X11Desktop::open(const char* display_name) {
  init_xlib_threads();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11Desktop>(new X11Desktop(display, XGetXCBConnection(display)));
}

X11Desktop::X11Desktop(Display* display, xcb_connection_t* xcb)
    : display_(display), xcb_(xcb), atoms_(std::make_unique<Atoms>()) {
  atoms_->net_active_window = intern(xcb_, "_NET_ACTIVE_WINDOW");
  atoms_->net_wm_name = intern(xcb_, "_NET_WM_NAME");
  atoms_->utf8_string = intern(xcb_, "UTF8_STRING");
  atoms_->compound_text = intern(xcb_, "COMPOUND_TEXT");
  atoms_->wm_state = intern(xcb_, "WM_STATE");
}

// This also closes the XCB connection, which belongs to the display and must not be disconnected
// separately.
X11Desktop::~X11Desktop() { XCloseDisplay(display_); }

std::optional<WindowId> X11Desktop::foreground_window() {
  const auto active = first_card32(read_property(
      xcb_, DefaultRootWindow(display_), atoms_->net_active_window, 4));
  // A missing property and an explicit zero both mean that no window is active.
  if (!active || *active == XCB_NONE) return std::nullopt;
  return *active;
}

std::optional<std::string> X11Desktop::window_title(WindowId window) {
  // Both names are asked for at once, so the answer takes one round trip to
  // the server whichever of them the window has.
  const auto net_wm_name = ask_property(xcb_, window, atoms_->net_wm_name, title_read_bytes);
  const auto wm_name = ask_property(xcb_, window, XCB_ATOM_WM_NAME, title_read_bytes);
  ++round_trips();
  auto name = take_property(xcb_, net_wm_name);
  // The older name is needed only when the window exists without _NET_WM_NAME. Otherwise its reply
  // is discarded, since XCB would keep an unclaimed reply queued.
  if (!name || name->type != XCB_NONE) {
    xcb_discard_reply(xcb_, wm_name.sequence);
    if (!name) return std::nullopt;
  } else {
    name = take_property(xcb_, wm_name);
    if (!name) return std::nullopt;
  }
  // A window with neither name has an empty title, while nullopt means that the title could not be
  // read.
  if (name->type == XCB_NONE) return std::string();
  // Text properties consist of 8-bit units; other formats are not decoded as text.
  if (name->format != 8) return std::nullopt;

  std::optional<std::string> utf8;
  if (name->type == XCB_ATOM_STRING) {
    utf8 = latin1_to_utf8(name->bytes);
  } else if (name->type == atoms_->compound_text) {
    utf8 = compound_text_to_utf8(display_, *name);
  } else {
    utf8 = name->bytes;  // UTF8_STRING, or an unknown type read the same way
  }
  if (!utf8) return std::nullopt;
  return cut_to_utf16_units(*utf8);
}

std::uint64_t x11_round_trips_of_this_thread() { return round_trips(); }

void X11Desktop::minimise(WindowId window) {
  XIconifyWindow(display_, window, DefaultScreen(display_));
  // Without the flush the request could wait in Xlib's output buffer until a later call sends it.
  XFlush(display_);
}

void X11Desktop::restore(WindowId window) {
  const auto state = first_card32(read_property(xcb_, window, atoms_->wm_state, 8));
  // Only a minimised window is mapped. A window without a readable WM_STATE gives nullopt, which
  // compares unequal, so it is left alone.
  if (state == iconic_state) {
    XMapWindow(display_, window);
    XFlush(display_);
  }
}

void X11Desktop::bring_to_front(WindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atoms_->net_active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = source_user_action;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // The message names the target window but goes to the root window with the substructure masks,
  // which is how a window manager receives it. Raising is therefore a request that the window
  // manager may decline.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

}  // namespace platform
