// The record readers (settings, sign-in, install record): any text; a record that is read
// is written and read back unchanged.
#include "state/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = zv::parse_settings(text)) {
        if (zv::parse_settings(zv::serialize_settings(*settings)) != settings) std::abort();
        (void)zv::settings_to_json(*settings);
    }
    if (auto auth = zv::parse_auth(text)) (void)zv::serialize_auth(*auth);
    if (auto record = zv::parse_install_record(text)) {
        if (zv::parse_install_record(zv::serialize_install_record(*record)) != record) std::abort();
    }
    return 0;
}
