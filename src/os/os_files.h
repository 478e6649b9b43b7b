// Paths, files and folders: the per-user folders, the executable's path and
// the environment. (The file operations join this header with their module.)
#pragma once
#include "lib/base.h"

// 1 and "<LOCALAPPDATA>/jx" in `out`; 0 when unset or not fitting.
u32 os_data_root(char *out, u32 size);
// Length of "<Local AppData>/<exe base name>[/<sub>]", each level created; 0 on failure.
u32 os_app_data_dir(const char *sub, char *out, u32 size);
// id 1 Desktop, 2 Local AppData, other: the applications menu folder.
u32 os_known_dir(u32 id, char *out, u32 size);
u32 os_exe_path(char *out, u32 size);
u32 os_env_get(const char *name, char *out, u32 size);
u32 os_env_path(char *out, u32 size);
// Creates one folder level; true when it exists afterwards.
bool os_directory_create(const char *path);
