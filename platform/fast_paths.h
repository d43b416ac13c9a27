// The fast paths (the kernel's copies, a larger pipe, rows written straight in the output's
// packing) give the bytes of the usual ones. The tests convert each way and compare: with
// ILEAF2PNM_USUAL_PATH set (and not 0) every fast path is left out. Users have no reason to
// set it.
#pragma once

bool pm_usual_path_forced();
