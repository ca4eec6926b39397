/*
 * Sends diagnostic events to a receiver held per thread; ScopedEventReceiver swaps its receiver in
 * and restores the previous one on destruction, so scopes nest.
 */
#include "util/events.h"

#include <utility>

namespace norvane::util {
namespace {
thread_local EventReceiver current_receiver;
}

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::source_location where) {
  // With no receiver the event is dropped; Event holds views, so a receiver must copy whatever it
  // keeps.
  if (current_receiver) current_receiver(Event{level, target, message, where});
}

ScopedEventReceiver::ScopedEventReceiver(EventReceiver receiver)
    : previous_(std::exchange(current_receiver, std::move(receiver))) {}

ScopedEventReceiver::~ScopedEventReceiver() { current_receiver = std::move(previous_); }

}  // namespace norvane::util
