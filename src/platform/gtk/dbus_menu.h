// The tray's menu over com.canonical.dbusmenu (version 3): a fixed list of
// enabled items under a root (id 0), numbered from 1 in order, with their
// labels and nothing else. The layout never changes, so its revision stays
// 1; a new label is announced with ItemsPropertiesUpdated. Every call is open to any peer on the
// bus, as hosts call from connections of their own; each argument is checked, and an id that is
// no item is answered InvalidArgs. Destroying the menu takes it off the bus.
//
// Main thread: every call and every handler.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrin::platform::gtk {

struct DbusMenuOptions {
  std::vector<std::string> labels;  // item i + 1
  // An item's "clicked" event: its index in `labels`.
  std::function<void(size_t index)> on_clicked;
};

class DbusMenu {
 public:
  // Error: the object could not be exported at `path`.
  static Result<std::unique_ptr<DbusMenu>> create(GDBusConnection* bus, const char* path,
                                                  DbusMenuOptions options);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;

  // Gives item `index` (of `labels`) a new label and tells the hosts
  // (ItemsPropertiesUpdated); an index out of range changes nothing.
  void set_label(size_t index, const std::string& label);
  DbusMenu& operator=(const DbusMenu&) = delete;

  struct State;

 private:
  explicit DbusMenu(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform::gtk
