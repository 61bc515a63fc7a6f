#pragma once

// The async runtime in one include: Runtime, blocking(), sleep(), with_timeout(),
// CancellationToken and the channels.

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
