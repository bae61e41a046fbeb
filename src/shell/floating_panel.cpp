#include "shell/floating_panel.h"

#include <cinttypes>
#include <cstdio>

namespace tavrin::panels {

platform::PanelValues floating_panel_values() {
  platform::PanelValues v;
  v.style_mask = platform::kStyleNonactivatingPanel;
  v.collection_behavior = platform::kBehaviorCanJoinAllSpaces | platform::kBehaviorIgnoresCycle |
                          platform::kBehaviorFullScreenAuxiliary;
  v.level = platform::kScreenSaverLevel;
  v.hides_on_deactivate = false;
  v.can_hide = false;
  v.clear_background = true;
  v.opaque = false;
  v.has_shadow = false;
  return v;
}

void make_overlay_floating_over_fullscreen(platform::PanelLayer& layer, void* native) {
  if (native == nullptr) {
    std::fprintf(stderr, "[overlay] null ns_window ptr\n");
    return;
  }
  std::fprintf(stderr, "[overlay] configuring NSWindow at 0x%" PRIxPTR "\n",
               reinterpret_cast<uintptr_t>(native));
  if (auto previous = layer.become_panel(native))
    std::fprintf(stderr, "[overlay] class-swapped NSWindow \u2192 NSPanel (prev: 0x%" PRIxPTR ")\n",
                 *previous);
  else
    std::fprintf(stderr, "[overlay] WARN: NSPanel class not found\n");
  layer.apply(native, floating_panel_values());
  const auto back = layer.read_back(native);
  std::fprintf(stderr,
               "[overlay] applied: level=%" PRId64 " behavior=0x%" PRIx64 " styleMask=0x%" PRIx64
               "\n",
               back.level, back.collection_behavior, back.style_mask);
}

}  // namespace tavrin::panels
