// The frame registry: frame type name -> constructor of a new zero payload
// record. The package fills it with the whole catalogue before main runs;
// it is read-only afterwards, so lookups need no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

using Constructor = std::unique_ptr<Typed> (*)();

template <class T>
std::unique_ptr<Typed> Construct() {
  return std::make_unique<T>();
}

// Adds one name. Only for start-up (static initialisation); registering a
// name twice is a programming error and stops the program.
void Register(std::string_view name, Constructor make);

// A new zero record for the name, or nullptr when it is not registered.
std::unique_ptr<Typed> NewPayload(std::string_view name);

// Every registered name, sorted.
std::vector<std::string> RegisteredTypes();

}  // namespace agentproto
