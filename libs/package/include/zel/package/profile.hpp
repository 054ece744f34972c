#pragma once

// Per-tile profile plans. The program reads, validates and keeps them; nothing interprets them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zel/package/package_error.hpp"
#include "zel/package/schema/profile.capnp.h"

namespace zel::package {

struct ProfileMetadata {
  std::string key;
  std::string value;
  bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileExchangeActivity {
  std::uint16_t kind = 0;  // 0 to 2
  std::uint16_t opaque1 = 0;
  std::uint32_t opaque2 = 0;
  std::uint32_t opaque3 = 0;
  bool flag = false;
  bool operator==(const ProfileExchangeActivity&) const = default;
};

struct ProfileStep {
  // Reads one step: index and the first carried words, text0, kind, text1, metadata, exchange
  // activities, then opaque4. A kind above 3, or an activity kind above 2, is SchemaEnum.
  static std::expected<ProfileStep, PackageError> read(schema::ProfileStep::Reader step);

  std::uint32_t index = 0;  // position of the step in its plan
  std::uint32_t opaque1 = 0;
  std::uint32_t opaque2 = 0;
  std::uint16_t kind = 0;  // 0 to 3
  std::uint32_t opaque4 = 0;
  std::string text0;
  std::string text1;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  bool operator==(const ProfileStep&) const = default;
};

struct TileProfilePlan {
  std::uint32_t tile = 0;
  std::vector<ProfileStep> steps;
  bool operator==(const TileProfilePlan&) const = default;
};

}  // namespace zel::package
