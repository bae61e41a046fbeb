/*
 * Builds an Env from the running app; its faults and clock are borrowed, so they must outlive it.
 */
#include "records/env.h"

namespace tavrin::records {

Env env_of(const platform::App& app) {
  return Env{app.app_data_dir(), app.find_state<files::Faults>(), platform::wall_clock_of(app)};
}

}  // namespace tavrin::records
