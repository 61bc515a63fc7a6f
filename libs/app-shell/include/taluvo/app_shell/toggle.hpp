#pragma once
// The intelligence switch: every AI service off and on again without quitting.
#include <memory>

#include "taluvo/app_shell/app.hpp"

namespace taluvo::app_shell::toggle {

base::Awaitable<void> toggle_ai(AppHandle app);

// Hands the traces writer's sender (none when there is none) to the channels' telemetry.
void bind_workspace_events_telemetry(const AppHandle& app);

void reenable_toggle_on_main_thread(const AppHandle& app);
// Main thread: labels, enabled items and the tray picture for the state reached.
void apply_tray_state_on_main_thread(const AppHandle& app, bool ai_off);

}  // namespace taluvo::app_shell::toggle
