// Diagnostic events: levelled messages with a target and a source location.
// The library installs no receiver; a caller (tests, a host-side shim) can install one
// for the current thread to observe what the engine reports.
#pragma once
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace norvane::util {

enum class EventLevel { Debug, Info, Warn, Error };

struct Event {
  EventLevel level;
  std::string_view target;   // e.g. "norvane_db::storage::database"
  std::string_view message;
  std::source_location where;
};

using EventReceiver = std::function<void(const Event&)>;

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::source_location where = std::source_location::current());

// Installs `receiver` for the calling thread while the object lives.
class ScopedEventReceiver {
 public:
  explicit ScopedEventReceiver(EventReceiver receiver);
  ~ScopedEventReceiver();
  ScopedEventReceiver(const ScopedEventReceiver&) = delete;
  ScopedEventReceiver& operator=(const ScopedEventReceiver&) = delete;

 private:
  EventReceiver previous_;
};

}  // namespace norvane::util
