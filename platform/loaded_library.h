// Libraries loaded by name when a run first needs them, not with the program (POSIX): loading
// and relocating them at every start would cost every run, those that never use them too.
#pragma once

#include <dlfcn.h>

// The library, or nullptr where the system has none of that name.
inline void* pm_load_library(const char* name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// One of its functions into *at; false where it has none of that name.
template <class function> bool pm_find_function(void* library, const char* name, function* at) {
    *at = reinterpret_cast<function>(dlsym(library, name));
    return *at != nullptr;
}
