// The online lookups' place in the application: their services (client,
// gates, addresses read from the environment) and the library behind their
// lookup interface, registered as shared state.
#pragma once

#include <memory>

#include "src/app/app_handle.hpp"
#include "src/library/library_db.hpp"
#include "src/online/lookup_store.hpp"
#include "src/online/services.hpp"

namespace kavro::app {

// The lookups' view of the library database.
std::shared_ptr<online::LookupStore> library_lookup_store(std::shared_ptr<library::LibraryDb> db);

// Registers online::OnlineServices and online::LookupStore. The client
// itself is built by the first lookup.
void install_online_services(const AppHandle& app, std::shared_ptr<library::LibraryDb> db);

}  // namespace kavro::app
