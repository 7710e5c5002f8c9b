/*
 * Serializes a run's ExecResult as a JSON object and builds the result reported when a request is
 * refused before or while starting.
 */
#include "local_exec/exec_result.hpp"

#include "core/json.hpp"

namespace velmora {

std::string write_exec_result(const ExecResult& result) {
  json::Writer w;
  w.begin_object();
  w.key("requestId").string(result.request_id);
  write_exec_outcome(w, result.outcome);
  w.key("exitCode");
  // Without an exit code, for example after a time-out that killed the shell or a refusal, the key
  // is written as null.
  if (result.exit_code) {
    w.number_signed(*result.exit_code);
  } else {
    w.null();
  }
  w.key("stdout").string(result.stdout_text);
  w.key("stderr").string(result.stderr_text);
  w.key("truncated").boolean(result.truncated);
  w.key("timedOut").boolean(result.timed_out);
  w.key("durationMs").number(result.duration_ms);
  w.end_object();
  return w.take();
}

ExecResult exec_failure_result(std::string_view request_id, ExecOutcome outcome,
                               std::string_view message) {
  ExecResult r;
  r.request_id = std::string(request_id);
  r.outcome = outcome;
  r.stderr_text = std::string(message);
  return r;
}

}  // namespace velmora
