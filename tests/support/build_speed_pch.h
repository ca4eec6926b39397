// The headers nearly every test includes, precompiled once for all the test programs when
// NORVANE_PRECOMPILED_HEADERS is on. Only a build aid: every test still includes what it
// uses itself, and builds the same without it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
