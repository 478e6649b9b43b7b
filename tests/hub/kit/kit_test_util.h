// Shared by the kit's tests: a zero-filled HubState as the host allocates it.
#pragma once
#include <stdlib.h>
#include <string.h>

#include "hub/hub_state.h"

namespace kit_test {

struct StateBlock {
    void *memory;
    StateBlock() {
        size_t size = (sizeof(HubState) + 63) & ~(size_t)63;
        memory = aligned_alloc(64, size);
        memset(memory, 0, size);
    }
    ~StateBlock() { free(memory); }
    StateBlock(const StateBlock &) = delete;
    StateBlock &operator=(const StateBlock &) = delete;
    HubState *state() { return (HubState *)memory; }
};

} // namespace kit_test
