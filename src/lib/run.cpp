// Start-up: registers the facilities with the shell in their fixed order and runs the
// event loop. (Being rewritten with the GTK shell.)
#include <cstdio>
#include <cstdlib>
namespace zv {
[[noreturn]] void run(int, char**) {
    std::fprintf(stderr, "error while running the Zorvane launcher: shell not built\n");
    std::exit(101);
}
}  // namespace zv
