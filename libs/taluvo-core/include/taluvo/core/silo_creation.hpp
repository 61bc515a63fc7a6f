#pragma once

// Silo creation: records, durable files, journal, Local agent publication and the transaction.

#include "taluvo/core/silo_creation/files.hpp"
#include "taluvo/core/silo_creation/inspection.hpp"
#include "taluvo/core/silo_creation/journal.hpp"
#include "taluvo/core/silo_creation/local_state.hpp"
#include "taluvo/core/silo_creation/records.hpp"
#include "taluvo/core/silo_creation/transaction.hpp"
#include "taluvo/core/silo_creation/types.hpp"
