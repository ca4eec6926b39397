#include "ffi/live_handles.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ffi/ffi_fixture.h"

namespace norvane::ffi {
namespace {

using HandleCheckTest = FfiTest;

// NULL, then misaligned, then not open: the first fault found is the one reported.
TEST_F(HandleCheckTest, ReportsNullMisalignedAndNotOpen) {
  NorvaneHandle* open = norvane_open(path("a.nvx").c_str());
  ASSERT_NE(open, nullptr);
  NorvaneHandle* closed = norvane_open(path("b.nvx").c_str());
  ASSERT_NE(closed, nullptr);
  norvane_close(closed);
  const auto not_open = [](const void* p) {
    return "handle is not open: address 0x" + (std::stringstream() << std::hex << reinterpret_cast<uintptr_t>(p)).str() +
           " is no handle this library handed out, or it was closed";
  };
  struct Case {
    const char* name;
    const void* handle;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"null", nullptr, "handle is null"},
      {"misaligned", reinterpret_cast<void*>(0x1001), "handle alignment violation: address 0x1001 is not aligned to 8 bytes"},
      {"aligned, never handed out", reinterpret_cast<void*>(0x1008), not_open(reinterpret_cast<void*>(0x1008))},
      {"closed", closed, not_open(closed)},
      {"open", open, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_handle(c.handle);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  norvane_close(open);
}

// The set itself: an address is live from its registration to its release, a second
// release finds nothing, and addresses that are no handle are never taken in.
TEST(LiveHandles, RegisterReleaseOnce) {
  std::vector<uint64_t> blocks(300);
  for (auto& b : blocks) ASSERT_TRUE(register_live_handle(&b));  // enough to grow the set
  for (auto& b : blocks) EXPECT_TRUE(is_live_handle(&b));
  for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_TRUE(release_live_handle(&blocks[i]));
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(is_live_handle(&blocks[i]), i % 2 == 1) << i;
  for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_FALSE(release_live_handle(&blocks[i]));
  for (size_t i = 1; i < blocks.size(); i += 2) EXPECT_TRUE(release_live_handle(&blocks[i]));
  EXPECT_FALSE(register_live_handle(nullptr));
  EXPECT_FALSE(register_live_handle(reinterpret_cast<void*>(0x1001)));
  EXPECT_FALSE(is_live_handle(reinterpret_cast<void*>(0x1001)));
}

}  // namespace
}  // namespace norvane::ffi
