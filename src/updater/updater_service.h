// Framework service "updater": the pages check for and install updates.
//   configured                     -> true, or false when the build has no update
//                                     endpoint (then every other operation fails)
//   check                          -> null, or {"version", "currentVersion", "date", "body"}
//                                     (date and body null when the manifest has none);
//                                     the update found is kept for the operations below
//   download {version}             -> null; downloads and verifies the kept update's package
//   install {version}              -> null; installs the package the last download kept
//   download_and_install {version} -> null; both in one step
// `version` must be the version of the update the last check found. Error
// texts start with "updater: ".
//
// Threads: handle() runs on the main thread (as every Service::handle);
// every operation but `configured` is deferred to a worker thread of its own,
// where it blocks while the UpdateClient works. The client's methods are
// safe on any thread, and the service's own state is guarded.
#pragma once

#include <memory>

#include "config/config.h"
#include "config/semver.h"
#include "platform/app.h"
#include "updater/updater.h"

namespace tavrin::updater {

// The production service, installing over the running executable. Its
// endpoints must be https; plain http (on loopback hosts, for the endpoints
// and the packages alike) is accepted only when every endpoint is itself a
// loopback http URL, as in test builds. No endpoint: not configured. A
// settings error (a bad key, a plain-http endpoint) is answered to every
// operation but `configured`.
std::unique_ptr<platform::Service> make_updater_service(const config::UpdaterSettings& settings,
                                                        const config::SemVer& current_version);

// A service on a given client; a null client answers `client_error` instead.
// `configured` is what the operation of that name answers.
std::unique_ptr<platform::Service> make_updater_service(std::unique_ptr<UpdateClient> client,
                                                        std::string client_error = {},
                                                        bool configured = true);

}  // namespace tavrin::updater
