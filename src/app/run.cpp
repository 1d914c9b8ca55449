#include "app/run.hpp"

#include <cstdio>

namespace quillbrook::app {

// The shell and its features arrive with the desktop backend; until then the
// program says so and stops with the fatal exit code.
int run(int, char**) {
  std::fprintf(stderr, "failed to run Quillbrook Client: the desktop shell is not built yet\n");
  return 101;
}

}  // namespace quillbrook::app
