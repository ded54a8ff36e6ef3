// The launcher program: see launcher.h.

#include "launcher/launcher.h"

#include <span>

// With argc 0 there is no name to skip, and the span is empty.
int main(int argc, char** argv) {
  return quor::launcher::Main(std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                                           argc > 0 ? argc - 1 : 0));
}
