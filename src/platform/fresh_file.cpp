/*
 * Swaps in a complete new file: the temporary is written in full first, and only then renamed over
 * the target.
 */
#include "platform/fresh_file.hpp"

#include <unistd.h>

#include "platform/write_synced_file.hpp"

namespace korvane::platform {

Result<void> replace_with_fresh_file(const std::filesystem::path& path, std::string_view bytes) {
    KV_TRY_ASSIGN(std::filesystem::path fresh, write_synced_temp(path, bytes, FileAccess::OwnerOnly));
    auto renamed = rename_synced(fresh, path);
    // A failed rename would otherwise leave the temporary behind.
    if (!renamed.ok()) ::unlink(fresh.c_str());
    return renamed;
}

}  // namespace korvane::platform
