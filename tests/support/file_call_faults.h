// FileCallFaults: a file-layer listener for fault injection. It sees every system call the
// library is about to make on its files (the database's page file, log and double-write
// file, the model stores' files, their names and folders), keeps them in order with the
// phase of the workload they came in, and refuses chosen calls with an error number: such
// a call is not made and fails as if the system had answered that number. Registers itself
// as the process's listener while it lives.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/file_events.h"

namespace norvane::testing {

class FileCallFaults : public io::FileEvents {
 public:
  struct Call {
    io::FileCall kind;
    std::string file;   // the file's name, without its folder
    std::string phase;  // the phase the workload was in
  };

  FileCallFaults();
  ~FileCallFaults() override;
  FileCallFaults(const FileCallFaults&) = delete;
  FileCallFaults& operator=(const FileCallFaults&) = delete;

  // Refuses the call at `index` (counting every call seen, from 0) with `err`.
  void refuse(uint64_t index, int err) { refuse_ = Refusal{index, err, false}; }
  // Refuses the call at `index` and every later call of its kind on its file (a disk that
  // stays full).
  void refuse_from(uint64_t index, int err) { refuse_ = Refusal{index, err, true}; }
  // Ends the process at once (`_exit(0)`, as a kill would: nothing more reaches the files)
  // when the call at `index` is about to be made.
  void end_process_at(uint64_t index) { end_at_ = index; }
  // Refuses every call of `kind` on a file named `file` with `err`, until `allow_all`.
  void refuse_all(io::FileCall kind, std::string file, int err) { refuse_all_ = Blanket{kind, std::move(file), err}; }
  void allow_all() { refuse_all_.reset(); }
  // Names the phase of the calls that follow.
  void phase(std::string label) { phase_ = std::move(label); }
  const std::vector<Call>& calls() const { return calls_; }
  // Whether the chosen call came, and was refused.
  bool refused() const { return refused_; }

  int entering(io::FileCall call, const std::string& path) override;

 private:
  struct Refusal {
    uint64_t index;
    int err;
    bool lasting;
  };
  struct Blanket {
    io::FileCall kind;
    std::string file;
    int err;
  };
  std::optional<Refusal> refuse_;
  std::optional<uint64_t> end_at_;
  std::optional<Call> refused_call_;
  std::optional<Blanket> refuse_all_;
  std::string phase_;
  std::vector<Call> calls_;
  bool refused_ = false;
};

// A short name of a kind of call, for messages ("write", "sync", ...).
const char* call_name(io::FileCall kind);

}  // namespace norvane::testing
