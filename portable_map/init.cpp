/*
 * Passes start-up straight to the platform layer; argc must not be null, as it is dereferenced
 * here.
 */
#include "init.h"

#include "../platform/system.h"

void ppm_init(int* argc, char** argv) {
    pm_system_start(*argc, argv);
}
