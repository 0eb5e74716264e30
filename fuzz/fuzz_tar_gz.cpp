// Gzip-compressed tar builds: the input is the downloaded archive, installed whole (see
// archive_harness.h for what must hold after every input).
#include "archive_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zv_fuzz::limit_file_size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv_fuzz::run_archive_install(data, size, "tar.gz");
    return 0;
}
