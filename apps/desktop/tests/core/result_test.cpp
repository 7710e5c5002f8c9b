/*
 * Checks that an Error built from an errno value keeps that code and renders the system
 * description beside it. It also checks that the code passes unchanged through TRY and through
 * save_failure's wrapping, that a real failed file read carries ENOENT, and that errors the
 * program makes itself carry no code.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;

// Returns the Error as a failed Result<int> through its conversion from Error.
Result<int> fails_with(Error error) {
  return error;
}

Result<std::string> passes_on(Error error) {
  // TRY returns early with the failed call's error, so the line below runs only on success; the
  // test checks the os code survives that early return.
  const int n = TRY(fails_with(std::move(error)));
  return std::to_string(n);
}

TEST(OsError, RendersDescriptionAndKeepsTheCode) {
  const Error e = os_error(ENOENT);
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code, ENOENT);
}

TEST(OsError, TheCodeSurvivesTryAndTheSaveFailureText) {
  Result<std::string> passed = passes_on(os_error(EACCES));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().os_code, EACCES);

  const Error wrapped = save_failure("/x/local-app.json", passed.error());
  EXPECT_EQ(wrapped.message, "could not write /x/local-app.json: Permission denied (os error 13)");
  EXPECT_EQ(wrapped.os_code, EACCES);
}

TEST(OsError, ARealFailureCarriesItsCode) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "absent.json";
  Result<std::string> read = read_file(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code, ENOENT);
}

TEST(OsError, ErrorsOfOurOwnHaveNoCode) {
  EXPECT_FALSE(make_error("expected an object").os_code.has_value());
  EXPECT_FALSE(save_failure("f", make_error("too long")).os_code.has_value());
}

}  // namespace
}  // namespace velmora
