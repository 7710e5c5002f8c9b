/*
 * Checks that write_exec_result writes all eight keys in one fixed order, that a failure result
 * carries its message in stderr with a null exitCode and zero duration, and that strings are
 * JSON-escaped.
 */
#include "local_exec/exec_result.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ExecResultJson, AllEightKeysInOrder) {
  EXPECT_EQ(
      write_exec_result(exec_failure_result("apr_1", ExecOutcome::Expired, "late")),
      R"({"requestId":"apr_1","outcome":"expired","exitCode":null,"stdout":"","stderr":"late",)"
      R"("truncated":false,"timedOut":false,"durationMs":0})");
  ExecResult ran;
  ran.request_id = "r";
  ran.outcome = ExecOutcome::Ran;
  ran.exit_code = 0;
  ran.stdout_text = "a\"b\n";
  ran.truncated = true;
  ran.duration_ms = 12;
  EXPECT_EQ(write_exec_result(ran),
            R"({"requestId":"r","outcome":"ran","exitCode":0,"stdout":"a\"b\n","stderr":"",)"
            R"("truncated":true,"timedOut":false,"durationMs":12})");
}

}  // namespace
}  // namespace velmora
