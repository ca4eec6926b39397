// A test body run in a child process, so that what it changes about the process (a lowered
// right, a file size limit, a crash) stays there; its text comes back through a pipe.
#pragma once
#include <functional>
#include <string>

namespace norvane::testing {

// Runs `setup`, then `body`, in a child process and returns the text `body` returned, or
// "child failed: {wait status}" when the setup failed or the child did not end normally.
std::string text_from_child(const std::function<bool()>& setup, const std::function<std::string()>& body);

// Gives up root's right to pass every permission check (becomes user and group 65534);
// nothing to do without it. False when it could not be given up.
bool drop_root_rights();

}  // namespace norvane::testing
