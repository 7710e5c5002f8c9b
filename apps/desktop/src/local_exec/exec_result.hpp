// The answer of a command run, and its JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local_exec/exec_request.hpp"

namespace velmora {

struct ExecResult {
  std::string request_id;
  ExecOutcome outcome = ExecOutcome::Refused;
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;  // the reason of a refusal
  bool truncated = false;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
};

// All eight keys, in their fixed order, compactly.
std::string write_exec_result(const ExecResult& result);

// The refusal form: no exit code, no output, the message in stderr, both flags false, 0 ms.
ExecResult exec_failure_result(std::string_view request_id, ExecOutcome outcome,
                               std::string_view message);

}  // namespace velmora
