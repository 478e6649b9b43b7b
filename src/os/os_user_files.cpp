#include "os/os_user_files.h"

#include "os/os_sync.h"

static OsMutex *g_drag_mutex;

void os_drag_state_init() {
    if (!g_drag_mutex) g_drag_mutex = os_mutex_create();
}
