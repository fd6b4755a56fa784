// libproc.h: the process information calls; of them the tool asks only for
// a process's children.
#pragma once

#include <sys/types.h>

extern "C" int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);
