// Framework service "updater": the pages check for and install updates.
//   check                          -> null, or {"version", "currentVersion", "date", "body"}
//                                     (date and body null when the manifest has none);
//                                     the update found is kept for the operations below
//   download {version}             -> null; downloads and verifies the kept update's package
//   install {version}              -> null; installs the package the last download kept
//   download_and_install {version} -> null; both in one step
// `version` must be the version of the update the last check found. Error
// texts start with "updater: ".
//
// Threads: handle() runs on the main thread (as every Service::handle) and
// blocks while the UpdateClient works; the client's methods are safe on any
// thread, and the service's own state is guarded, so the work can later be
// moved to a worker without changing the client.
#pragma once

#include <memory>

#include "config/config.h"
#include "config/semver.h"
#include "platform/app.h"
#include "updater/updater.h"

namespace tavrin::updater {

// The production service: https endpoints only, installing over the running
// executable. A settings error (a bad key, a plain-http endpoint) is answered
// to every operation.
std::unique_ptr<platform::Service> make_updater_service(const config::UpdaterSettings& settings,
                                                        const config::SemVer& current_version);

// A service on a given client; a null client answers `client_error` instead.
std::unique_ptr<platform::Service> make_updater_service(std::unique_ptr<UpdateClient> client,
                                                        std::string client_error = {});

}  // namespace tavrin::updater
