#pragma once

// Silo creation: records, durable files, journal, Local agent publication and the transaction.

#include "taluvo/core/creation/files.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/creation/journal.hpp"
#include "taluvo/core/creation/local_state.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/creation/transaction.hpp"
#include "taluvo/core/creation/types.hpp"
