// Process entry: everything happens in run(), which never returns normally.
#include "app/run.hpp"
#include "support/descriptor_limit.hpp"
#include "support/signals.hpp"

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  quillbrook::support::raise_descriptor_limit();
  return quillbrook::app::run(argc, argv);
}
