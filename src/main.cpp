// Process entry: everything happens in run(), which never returns normally.
#include "app/run.hpp"

int main(int argc, char** argv) { return quillbrook::app::run(argc, argv); }
