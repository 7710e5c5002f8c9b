// Running an approved command: the run command that redeems the grant and checks the request
// again, and the job that runs the command in the login shell with a time limit and captures its
// output.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_result.hpp"
#include "spawn_disclaim/supervisor_slot.hpp"

namespace velmora {

struct AppContext;

inline constexpr std::string_view kNoMatchingApproval = "no matching approval on this computer";

// Seconds a run may take: the request's, 60 when absent, at least 1 and at most 600.
std::uint64_t exec_time_limit_s(const ExecRequest& request);

// Runs the command in the login shell on the calling (blocking) thread and answers its result.
// The run uses the supervisor waiting in `supervisors` when one is, otherwise it starts its own.
ExecResult run_command_job(const ExecRequest& request, const std::string& home,
                           spawn::SupervisorSlot& supervisors);

// The `local_exec_run` command.
asio::awaitable<Result<std::string>> local_exec_run(AppContext& app, json::Value args);

}  // namespace velmora
