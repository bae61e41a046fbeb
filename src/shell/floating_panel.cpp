/*
 * Makes a native window a panel through the platform layer and logs how it turned out. The order
 * is fixed: become a panel, apply the values, read them back. The final log line therefore
 * describes what the window reports, not what was requested. A null window ends the work before
 * the layer is touched.
 */
#include "shell/floating_panel.h"

#include <cinttypes>
#include <cstdio>
#include <string>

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

std::string describe(const platform::PanelReadback& back) {
  // The level has three bands: from kScreenSaverLevel up, above 0, and the rest. Each flag below
  // is tested by itself, so a partly applied set still reads correctly.
  std::string out = back.level >= platform::kScreenSaverLevel ? "above full-screen windows"
                    : back.level > 0                          ? "kept above"
                                                              : "stacked as usual";
  out += back.collection_behavior & platform::kBehaviorCanJoinAllSpaces ? ", on every workspace"
                                                                        : ", on one workspace";
  out += back.collection_behavior & platform::kBehaviorIgnoresCycle ? ", no taskbar entry"
                                                                    : ", in the taskbar";
  out += back.style_mask & platform::kStyleNonactivatingPanel ? ", never focused" : ", focusable";
  return out;
}

void make_overlay_floating_over_fullscreen(platform::PanelLayer& layer, void* native) {
  if (native == nullptr) {
    std::fprintf(stderr, "[overlay] no native window\n");
    return;
  }
  std::fprintf(stderr, "[overlay] configuring GTK window at 0x%" PRIxPTR "\n",
               reinterpret_cast<uintptr_t>(native));
  if (auto previous = layer.become_panel(native))
    std::fprintf(stderr, "[overlay] window made a notification panel (class 0x%" PRIxPTR ")\n",
                 *previous);
  else
    std::fprintf(stderr, "[overlay] WARN: the window cannot become a panel\n");
  // Runs even when the conversion failed, so the window still gets whatever values the layer can
  // set.
  layer.apply(native, floating_panel_values());
  std::fprintf(stderr, "[overlay] applied: %s\n", describe(layer.read_back(native)).c_str());
}

}  // namespace tavrin::panels
