// Where the backend's events go: the shell forwards them to the page, the
// driver prints them. emit() may be called from any thread; an implementation
// delivers the events of one sink in the order emit() was called.
#pragma once

#include <string_view>

#include "support/json.hpp"

namespace ostrel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const json::Json& payload) = 0;
};

}  // namespace ostrel
