#pragma once

// Named points in the multi-step disk operations of creation, trash and rename where a test
// can stop the process, to prove that recovery copes with a crash there. A documented
// process-wide registry: one hook, unset (a no-op) outside tests.

#include <string_view>

namespace taluvo::core::silo_creation {

using FaultHook = void (*)(std::string_view point);

void set_fault_hook(FaultHook hook) noexcept;
// Calls the hook, if any, with `point`.
void fault_point(std::string_view point) noexcept;

}  // namespace taluvo::core::silo_creation
