// Process entry: everything happens in run(), which never returns normally.
#include "app/run.hpp"
#include "support/signals.hpp"

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  return quillbrook::app::run(argc, argv);
}
