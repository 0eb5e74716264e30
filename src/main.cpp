// Entry point: everything happens in run().
int main(int argc, char** argv);
namespace zv { [[noreturn]] void run(int argc, char** argv); }
int main(int argc, char** argv) { zv::run(argc, argv); }
