// A settings lookup over a fixed table, for tests: the variables a test sets and
// nothing else, whatever the process's environment holds.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/settings.h"

namespace kv {

using SettingVars = std::map<std::string, std::string>;

inline SettingLookup lookup_of(SettingVars vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kv
