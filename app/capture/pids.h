// Who a capture hears, by pid (--exclude-pid, --exclude-tree,
// --include-pid): the same rules for every Linux backend.
#pragma once

#include <sys/types.h>

#include <vector>

#include "app/capture/options.h"

// Whether the options let a stream of process `pid` in (0: a stream that
// names no process).
bool letIn(const Options& options, pid_t pid, const std::vector<pid_t>& trees);
// Every process of the trees the options leave out, from /proc.
std::vector<pid_t> excludedTrees(const Options& options);
