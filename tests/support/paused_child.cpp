#include "support/paused_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace norvane::testing {
namespace {

// A bound for a hang only: a step the child reaches at once on any machine.
constexpr int kHangMs = 60'000;
// What the test writes to let the child go on: from this step, or to its end.
constexpr char kGoOn = 'g';
constexpr char kToTheEnd = 'e';

// In the child: stops where told until the test lets it go on.
class ChildPauses final : public PausedChild::Pauses, public io::FileEvents {
 public:
  ChildPauses(PausedChild::CallMatch at, int paused, int go) : at_(std::move(at)), paused_(paused), go_(go) {
    if (at_) io::set_file_events(this);
  }
  ~ChildPauses() override {
    if (at_) io::set_file_events(nullptr);
  }
  ChildPauses(const ChildPauses&) = delete;
  ChildPauses& operator=(const ChildPauses&) = delete;

  void here() override {
    if (to_the_end_) return;
    char byte = 'p';
    // A pipe the test closed, or its word to run to the end, stops nothing any more. (Its
    // end of the pipe may live on in other children it forked: the word does not need it.)
    if (::write(paused_, &byte, 1) != 1 || ::read(go_, &byte, 1) != 1 || byte == kToTheEnd) to_the_end_ = true;
  }
  int entering(io::FileCall call, const std::string& path) override {
    if (at_(call, path)) here();
    return 0;
  }

 private:
  PausedChild::CallMatch at_;
  int paused_;
  int go_;
  bool to_the_end_ = false;
};

}  // namespace

PausedChild::PausedChild(CallMatch at, std::function<std::string(Pauses&)> body) {
  int paused[2], go[2], report[2];
  if (::pipe(paused) != 0) return;
  if (::pipe(go) != 0) {
    ::close(paused[0]);
    ::close(paused[1]);
    return;
  }
  if (::pipe(report) != 0) {
    for (int fd : {paused[0], paused[1], go[0], go[1]}) ::close(fd);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    for (int fd : {paused[0], go[1], report[0]}) ::close(fd);
    // A stop the test no longer waits for (it closed its end) must not end the child.
    ::signal(SIGPIPE, SIG_IGN);
    std::string text;
    {
      ChildPauses pauses(std::move(at), paused[1], go[0]);
      text = body(pauses);
    }
    const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  for (int fd : {paused[1], go[0], report[1]}) ::close(fd);
  paused_ = paused[0];
  go_ = go[1];
  report_ = report[0];
  if (pid_ < 0) {
    for (int* fd : {&paused_, &go_, &report_}) ::close(std::exchange(*fd, -1));
    text_ = "fork failed";
    finished_ = true;
  }
}

PausedChild::~PausedChild() {
  if (!finished_) (void)finish();
}

bool PausedChild::wait_until_paused() {
  if (paused_ < 0) return false;
  pollfd stop{paused_, POLLIN, 0};
  char byte = 0;
  return ::poll(&stop, 1, kHangMs) == 1 && ::read(paused_, &byte, 1) == 1;
}

void PausedChild::go_on() {
  const char byte = kGoOn;
  if (go_ >= 0) (void)::write(go_, &byte, 1);
}

std::string PausedChild::finish() {
  if (finished_) return text_;
  finished_ = true;
  const char byte = kToTheEnd;
  (void)::write(go_, &byte, 1);
  ::close(std::exchange(go_, -1));
  ::close(std::exchange(paused_, -1));
  char buffer[512];
  for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
  ::close(std::exchange(report_, -1));
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text_ = "child failed: " + std::to_string(status);
  return text_;
}

}  // namespace norvane::testing
