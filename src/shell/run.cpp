// Placeholder start-up until the GTK shell lands.
#include <cstdio>
#include <cstdlib>
namespace zv {
[[noreturn]] void run(int, char**) {
    std::fprintf(stderr, "error while running the Zorvane launcher: shell not built\n");
    std::exit(101);
}
}  // namespace zv
