// The server tests use the shared temporary directory.
#pragma once
#include "support/temp_dir.h"

namespace norvane::server::testing {

using norvane::testing::TempDir;

}  // namespace norvane::server::testing
