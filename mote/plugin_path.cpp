/*
 * Gathers plug-in folders from three sources into one list. Each passes through add_unique, so a
 * folder keeps its earliest place and later duplicates are dropped; nothing here checks that it
 * exists.
 */
#include "plugin_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef MOTE_INSTALL_PLUGIN_DIR
#define MOTE_INSTALL_PLUGIN_DIR "lib/mote/plugins"
#endif

namespace mote {

namespace fs = std::filesystem;

namespace {

void add_unique(std::vector<std::string>& dirs, const fs::path& dir) {
    // Only the text is compared: /a/b/../c equals /a/c, but a symbolic link counts as another
    // folder.
    std::string s = dir.lexically_normal().string();
    if (s.empty()) return;
    for (const std::string& d : dirs)
        if (d == s) return;
    dirs.push_back(s);
}

}  // namespace

std::vector<std::string> plugin_path(const std::vector<std::string>& given) {
    std::vector<std::string> dirs;
    for (const std::string& d : given) add_unique(dirs, fs::absolute(d));
    if (const char* env = std::getenv("MOTE_PATH")) {
        std::string all = env;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            // Skips empty parts, as in a::b.
            if (end > start) add_unique(dirs, fs::absolute(all.substr(start, end - start)));
            start = end + 1;
        }
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path bin = exe.parent_path();
        add_unique(dirs, bin / ".." / "plugins");
        add_unique(dirs, bin / ".." / "lib" / "mote" / "plugins");
        // An absolute setting replaces the path before it; the default repeats the line above and
        // is dropped.
        add_unique(dirs, bin / ".." / MOTE_INSTALL_PLUGIN_DIR);
    }
    return dirs;
}

}  // namespace mote
