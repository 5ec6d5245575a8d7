// The setup hook and the exit handler: the start and the end of the
// application's shared state.
#pragma once

#include <functional>
#include <string>

#include "src/common/result.hpp"
#include "src/app/app_handle.hpp"

namespace kavro::app {

// The per-user application data directory (app_paths::app_data_dir, or a
// test's own).
using DataDirResolver = std::function<Result<std::string>()>;

// Runs once the threads exist and before any page is served: puts the event
// sink, the library database and the preference objects in place and hands the
// application handle to the system callbacks. An error stops start-up; the
// steps after the failing one have not run.
Status setup(const AppHandle& app, const DataDirResolver& data_dir);

enum class RunEvent {
  ExitRequested,  // a signal or a quit request
  Exit,           // the event loop has ended
  Other,
};

// Acts on the two exit events (normally both, the request first): raises the
// start-up jobs' cancel flags, stops the folder watcher, gives back exclusive
// access to the output device and stops head tracking. Never waits for
// background work and never prevents the exit. Running it twice changes
// nothing the second time.
void on_app_exit(const AppHandle& app, RunEvent event);

}  // namespace kavro::app
