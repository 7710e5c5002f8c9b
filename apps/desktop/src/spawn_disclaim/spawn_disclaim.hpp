// The command runner's process spawn and run supervisor, in one include for the code outside this
// folder that needs more than one part of it.
#pragma once

#include "spawn_disclaim/contained_run.hpp"
#include "spawn_disclaim/environment.hpp"
#include "spawn_disclaim/login_shell.hpp"
#include "spawn_disclaim/spawn.hpp"
#include "spawn_disclaim/supervisor_path.hpp"
#include "spawn_disclaim/supervisor_slot.hpp"
