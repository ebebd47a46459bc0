#include "bundle/info_plist.h"

#include <plist/plist.h>

#include <cstdlib>

#include "fs/read_bounded.h"

namespace varnok::launcher {

namespace {

// Info.plist files are a few KiB; a larger one is not ours.
constexpr int64_t kMaxInfoPlist = 1 << 20;

}  // namespace

std::optional<std::map<std::string, std::string>> readInfoPlist(const std::string& bundle) {
    // Not through a link, and never waiting on a FIFO planted in its place.
    auto bytes = readBounded(bundle + "/Contents/Info.plist", size_t(kMaxInfoPlist), true);
    if (!bytes) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), uint32_t(bytes->size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<std::map<std::string, std::string>> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        out.emplace();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        while (it != nullptr) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (key == nullptr) break;
            if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                if (text != nullptr) (*out)[key] = text;
                std::free(text);
            }
            std::free(key);
        }
        std::free(it);
    }
    plist_free(root);
    return out;
}

}  // namespace varnok::launcher
