// A clipboard manager for the display tests, in the manner of the desktop's:
// it owns the CLIPBOARD_MANAGER selection and, asked by a program that is
// about to exit to convert it to SAVE_TARGETS, reads the CLIPBOARD as
// UTF8_STRING from that program, keeps the text, takes the CLIPBOARD itself
// and serves the text from then on. Usage:
//   tavrin_clipboard_manager [--mute]
// --mute owns CLIPBOARD_MANAGER but never answers a request (a manager that
// hangs). Prints "READY" once it owns CLIPBOARD_MANAGER and "SAVED {text}"
// after each save (a newline in the text as "\n"). Ends when its standard
// input closes, on SIGTERM, or when another manager takes the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

struct Atoms {
  Atom manager, clipboard, save_targets, targets, utf8, text, incoming;
};

struct Request {
  Window requestor;
  Atom property;
  Time time;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void notify(Display* d, const XSelectionRequestEvent& req, Atom property) {
  XEvent ev{};
  ev.xselection.type = SelectionNotify;
  ev.xselection.requestor = req.requestor;
  ev.xselection.selection = req.selection;
  ev.xselection.target = req.target;
  ev.xselection.property = property;
  ev.xselection.time = req.time;
  XSendEvent(d, req.requestor, False, NoEventMask, &ev);
}

// The whole of a property as bytes; none when it is missing or comes in
// increments (the tests' texts are small).
std::optional<std::string> take_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items,
                         &left, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data != nullptr && format == 8 && type != XInternAtom(d, "INCR", False))
    out = std::string(reinterpret_cast<char*>(data), items);
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool mute = argc > 1 && std::strcmp(argv[1], "--mute") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "clipboard manager: cannot open the display\n");
    return 1;
  }
  const Atoms a{XInternAtom(d, "CLIPBOARD_MANAGER", False), XInternAtom(d, "CLIPBOARD", False),
                XInternAtom(d, "SAVE_TARGETS", False),      XInternAtom(d, "TARGETS", False),
                XInternAtom(d, "UTF8_STRING", False),       XInternAtom(d, "TEXT", False),
                XInternAtom(d, "TAVRIN_SAVED", False)};
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, a.manager, w, CurrentTime);
  if (XGetSelectionOwner(d, a.manager) != w) {
    std::fprintf(stderr, "clipboard manager: another one owns CLIPBOARD_MANAGER\n");
    return 1;
  }
  say("READY");

  std::optional<XSelectionRequestEvent> saving;  // the SAVE_TARGETS request being served
  std::optional<std::string> kept;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (XPending(d) == 0) {
      XFlush(d);
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
      if (XPending(d) == 0) continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == a.manager) break;
      if (ev.xselectionclear.selection == a.clipboard) kept.reset();
    } else if (ev.type == SelectionRequest && !mute) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      const Atom property = req.property != None ? req.property : req.target;
      if (req.selection == a.manager && req.target == a.save_targets && !saving) {
        saving = req;
        XConvertSelection(d, a.clipboard, a.utf8, a.incoming, w, req.time);
      } else if (req.selection == a.manager && req.target == a.targets) {
        const Atom list[] = {a.targets, a.save_targets};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
        notify(d, req, property);
      } else if (req.selection == a.clipboard && kept && req.target == a.targets) {
        const Atom list[] = {a.targets, a.utf8, a.text, XA_STRING};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        notify(d, req, property);
      } else if (req.selection == a.clipboard && kept &&
                 (req.target == a.utf8 || req.target == a.text || req.target == XA_STRING)) {
        XChangeProperty(d, req.requestor, property, req.target == XA_STRING ? XA_STRING : a.utf8, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(kept->data()),
                        static_cast<int>(kept->size()));
        notify(d, req, property);
      } else {
        notify(d, req, None);
      }
    } else if (ev.type == SelectionNotify && saving && ev.xselection.selection == a.clipboard) {
      std::optional<std::string> text;
      if (ev.xselection.property != None) text = take_property(d, w, a.incoming);
      Atom answer = None;
      if (text) {
        kept = std::move(text);
        XSetSelectionOwner(d, a.clipboard, w, CurrentTime);
        if (XGetSelectionOwner(d, a.clipboard) == w) {
          answer = saving->property;
          say("SAVED " + escaped(*kept));
        } else {
          kept.reset();
        }
      }
      notify(d, *saving, answer);
      saving.reset();
    }
  }
  XCloseDisplay(d);
  return 0;
}
