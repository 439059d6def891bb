// Handle sets as the handle table needs them when a handle closes. Part of the host
// library; not for outside use.
#pragma once

#include <velka/types.h>

#include "platform/host/handle_table.h"

namespace host::ipc {

// Takes a closing handle out of every set that holds it and, for a set, forgets its
// members' membership.
void leave_sets(handle_t h, Entry &e);

}  // namespace host::ipc
