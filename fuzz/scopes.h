#pragma once
// The scopes the companion grants, as the fuzz targets check URLs against them.

#include <vector>

#include "config/command_access.h"

namespace fuzz {

inline const std::vector<config::ScopeGrant>& http_scopes() {
  static const std::vector<config::ScopeGrant> scopes = [] {
    const auto data = config::build_command_access_data("http://127.0.0.1:47800");
    return std::vector<config::ScopeGrant>{data.command_scopes.at(1)};
  }();
  return scopes;
}

inline const std::vector<config::ScopeGrant>& opener_scopes() {
  static const std::vector<config::ScopeGrant> scopes = [] {
    const auto data = config::build_command_access_data("http://127.0.0.1:47800");
    return std::vector<config::ScopeGrant>{data.namespace_scopes.at("opener")};
  }();
  return scopes;
}

}  // namespace fuzz
