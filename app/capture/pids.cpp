// Who a capture hears, by pid (pids.h).
#include "app/capture/pids.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = ::readdir(proc)) {
        // Names that do not start with a number, such as "self", give 0 and are skipped.
        const pid_t each = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (each <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        // A process may exit while the directory is being read; its file then yields no line and
        // it is passed over.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Starting after the last parenthesis, "42 (a) b) S 7" leaves " S 7", so the parent is 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(each);
    }
    ::closedir(proc);
    return children;
}

}  // namespace

// `trees` is the list excludedTrees returns; options.excludeTrees itself is not consulted here.
bool letIn(const Options& options, pid_t pid, const std::vector<pid_t>& trees) {
    if (!options.includePids.empty()) {
        return std::find(options.includePids.begin(), options.includePids.end(), pid) != options.includePids.end();
    }
    if (std::find(options.excludePids.begin(), options.excludePids.end(), pid) != options.excludePids.end()) return false;
    return std::find(trees.begin(), trees.end(), pid) == trees.end();
}

std::vector<pid_t> excludedTrees(const Options& options) {
    std::vector<pid_t> trees = options.excludeTrees;
    // The list grows while it is walked, so each child added gets its own turn, and an index
    // survives the reallocation. The bound limits how many entries are expanded, not the list's
    // length.
    for (size_t i = 0; i < trees.size() && i < 4096; ++i) {
        for (pid_t child : childrenOf(trees[i])) {
            if (std::find(trees.begin(), trees.end(), child) == trees.end()) trees.push_back(child);
        }
    }
    return trees;
}

