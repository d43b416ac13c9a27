// Argument set-up: what the system needs before anything else runs (the arguments in the
// system's own form, standard streams ready). The program's options are its front end's
// (cli/options.h), taken out of the arguments after this.
#pragma once

// Called before any other operation, with main()'s argument count and vector; takes out no
// argument of its own, so that *argc and argv stay as given.
void ppm_init(int* argc, char** argv);
