/*
 * Decides, for each file call the library is about to make, whether it goes ahead: the call is
 * logged with its file name and the current phase, then checked against a process end point, a
 * blanket refusal by kind and file, and one refusal by index that may last.
 */
#include "support/file_call_faults.h"

#include <unistd.h>

#include <filesystem>

namespace norvane::testing {

FileCallFaults::FileCallFaults() { io::set_file_events(this); }

FileCallFaults::~FileCallFaults() {
  // Clears the process's listener only while it is still this object.
  if (io::file_events() == this) io::set_file_events(nullptr);
}

int FileCallFaults::entering(io::FileCall call, const std::string& path) {
  const uint64_t index = calls_.size();
  // The process ends before this call is logged, so the log stops at the call that was never made.
  if (end_at_ == index) ::_exit(0);
  calls_.push_back({call, std::filesystem::path(path).filename().string(), phase_});
  if (refuse_all_ && refuse_all_->kind == call && refuse_all_->file == calls_.back().file) return refuse_all_->err;
  if (!refuse_) return 0;
  if (refuse_->index == index) {
    refused_ = true;
    refused_call_ = calls_.back();
    return refuse_->err;
  }
  // With refuse_from, later calls of the refused call's kind on the same file name fail too;
  // before the chosen index comes, refused_call_ is empty and nothing else is refused.
  const bool same = refused_call_ && refused_call_->kind == call && refused_call_->file == calls_.back().file;
  return refuse_->lasting && same ? refuse_->err : 0;
}

const char* call_name(io::FileCall kind) {
  switch (kind) {
    case io::FileCall::Create: return "create";
    case io::FileCall::Reopen: return "reopen";
    case io::FileCall::Write: return "write";
    case io::FileCall::Resize: return "resize";
    case io::FileCall::Sync: return "sync";
    case io::FileCall::FolderSync: return "folder sync";
    case io::FileCall::Rename: return "rename";
    case io::FileCall::Remove: return "remove";
    case io::FileCall::MakeFolder: return "make folder";
  }
  return "?";
}

}  // namespace norvane::testing
