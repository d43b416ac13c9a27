// The PBM, PGM and PPM writers: one header writer, then one row writer call per row.
//
// Raw forms (the default):   P4\n<W> <H>\n  rows of ceil(W/8) bytes, first pixel in the top
//                                           bit, 1 is black, pad bits 0
//                            P5\n<W> <H>\n<maxval>\n  one byte per sample
//                            P6\n<W> <H>\n<maxval>\n  red, green, blue bytes per pixel
// Plain forms (forceplain, which the driver sets for --plain): P1, P2, P3 with the same header;
// samples as decimal text, every row starting on a new line, no line longer than 70 characters.
//
// A negative width or height is refused before anything is written: such a header would
// not be a valid image. The maximum value must be 1 to 255 (one byte per sample).
#pragma once

#include "output.h"
#include "row.h"

void pbm_writepbminit(pm_output& out, int cols, int rows, int forceplain);
void pbm_writepbmrow(pm_output& out, const bit* row, int cols, int forceplain);

void pgm_writepgminit(pm_output& out, int cols, int rows, gray maxval, int forceplain);
void pgm_writepgmrow(pm_output& out, const gray* row, int cols, gray maxval, int forceplain);

void ppm_writeppminit(pm_output& out, int cols, int rows, gray maxval, int forceplain);
void ppm_writeppmrow(pm_output& out, const pixel* row, int cols, gray maxval, int forceplain);
