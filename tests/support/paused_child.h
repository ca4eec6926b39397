// A test body run in a child process that stops at a chosen step until the test lets it go
// on: the other side of a race, run by the test meanwhile, lands at exactly that step, on
// any machine and at any load. The step is a file call the library is about to make in the
// child (each one `at` matches), or a point the body names itself (`Pauses::here`).
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

#include "io/file_events.h"

namespace norvane::testing {

class PausedChild {
 public:
  // Whether the child stops before this call.
  using CallMatch = std::function<bool(io::FileCall call, const std::string& path)>;
  // What the body may call to stop where it stands.
  class Pauses {
   public:
    virtual void here() = 0;

   protected:
    ~Pauses() = default;
  };

  // Starts `body` in a child; it stops at each call `at` matches (nullptr: none) and at each
  // `here`. Its text comes back through `finish`. The child ends without closing what the
  // body left open, as a killed process does.
  PausedChild(CallMatch at, std::function<std::string(Pauses&)> body);
  // Lets the child run to its end if the test did not, and reaps it.
  ~PausedChild();
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  // Waits until the child stops at its next step: false when it ended first (or did not
  // stop within a minute: a hang).
  bool wait_until_paused();
  // Lets the child go on from the step it stopped at.
  void go_on();
  // Lets the child run to its end, stopping nowhere any more, and returns the text its body
  // returned ("child failed: {wait status}" when it did not end normally).
  std::string finish();

 private:
  pid_t pid_ = -1;
  int paused_ = -1;  // the child writes a byte when it stops
  int go_ = -1;      // the test writes a byte to let it go on; closed: go on everywhere
  int report_ = -1;  // the body's text
  std::string text_;
  bool finished_ = false;
};

}  // namespace norvane::testing
