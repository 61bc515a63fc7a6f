#pragma once

namespace taluvo::agent_detect {

// True while the calling thread is inside a contained call into the terminal screen emulator
// (the detectors mark every such call). The process's fault reporter consults it so that a
// fault raised there unwinds to the detector, which replaces its emulator, instead of ending
// the process.
bool in_contained_emulator_call() noexcept;

}  // namespace taluvo::agent_detect
