#pragma once
// The update the background checker has staged, as `/api/status` shows it: one slot per
// process, written by the checker and read by the status route.
#include <mutex>
#include <optional>

#include "taluvo/core/records/control_plane_contract.hpp"

namespace taluvo::core {

struct UpdateSlot {
  std::mutex mutex;
  std::optional<UpdateInfo> value;
};

}  // namespace taluvo::core
