// Where a provider key taken from the environment may go. A provider
// record's base URL is free text from the host or the user, so the key in a
// variable it names is handed out only for an address of that variable's
// own provider, for this computer, or for an address the daemon itself
// seeded the variable for. Every place that takes a provider key from the
// environment goes through EnvKey.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace providers {

// "provider: this API key may not be sent to that address": every refusal
// of CheckEnvKey wraps it.
const base::Error& ErrKeyDestination();

// Whether the key held in variable `name` may be sent to `base_url`. An
// empty name or an empty base URL is allowed (nothing is sent anywhere).
base::Error CheckEnvKey(std::string_view name, std::string_view base_url);

// The value of variable `name` from this process's environment when the
// name is not empty and CheckEnvKey allows it; otherwise the empty text.
std::string EnvKey(std::string_view name, std::string_view base_url);

// A name the agent-run code may copy a saved key into: a variable name of
// the key table, or any other that ends with "_API_KEY".
bool ValidSeedName(std::string_view name);

// Remembers that the daemon itself put a key for base_url into `name`, so
// that the key may go to that URL's origin over any scheme. Never shrinks,
// never stored.
void RecordSeededKey(std::string_view name, std::string_view base_url);

// "scheme://host[:port]", lower-cased; empty when the URL does not parse or
// has no host.
std::string Origin(std::string_view url);

}  // namespace providers
