// The property the request fuzz targets share: a reader either rejects a JSON value with a
// reason, or accepts a record that, written back with the same keys, parses and reads again as
// the same record.
#pragma once

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace velmora::fuzz {

// `read` is the reader under test, `write` writes a record back as JSON text, `same` compares
// two records field by field; `inspect` is given every accepted record before it is written.
template <class Read, class Write, class Same, class Inspect>
void check_request_round_trip(const json::Value& value, Read read, Write write, Same same,
                              Inspect inspect) {
  auto request = read(value);
  if (!request.ok()) {
    FUZZ_CHECK(!request.error().message.empty());
    return;
  }
  inspect(*request);
  auto again = json::parse(write(*request));
  FUZZ_CHECK(again.ok());
  auto reread = read(*again);
  FUZZ_CHECK(reread.ok() && same(*reread, *request));
}

}  // namespace velmora::fuzz
