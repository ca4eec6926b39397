// The headers nearly every unit of the engine includes, precompiled once for the whole
// target when NORVANE_PRECOMPILED_HEADERS is on. Only a build aid: every unit still
// includes what it uses itself, and builds the same without it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
