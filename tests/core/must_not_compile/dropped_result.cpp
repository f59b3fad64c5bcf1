// Drops a returned Status (with DROP_STATUS) or Result<int> (with
// DROP_RESULT) without looking at it. Built with the project's warning
// flags and -Werror, that must not compile: scripts/test.sh checks that the
// compiler refuses both for that reason. Without either macro it checks
// the results and compiles, as part of the test build.
#include "vek/error.hpp"

namespace dropped_result {

vek::Status write_header() { return vek::fail(vek::ErrorKind::Io, "disk full"); }
vek::Result<int> read_count() { return vek::fail(vek::ErrorKind::InvalidArchive, "truncated"); }

vek::Status save() {
#if defined(DROP_STATUS)
  write_header();
#elif defined(DROP_RESULT)
  read_count();
#else
  VEK_TRY(write_header());
  VEK_TRY(read_count());
#endif
  return {};
}

}  // namespace dropped_result
