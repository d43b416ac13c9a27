// The shape an Interleaf image's output has in each format: what a rerun (and an audit)
// checks an output left by an earlier version against, having no checksum of it.
#pragma once

#include "../converter/ileaf_header.h"
#include "../output_files/completeness.h"

// The kind, width and height of the output of an image with this header in this format;
// false when the header can't be read whole or the image has no output.
bool output_shape_of(const ileaf_header_facts& header, output_format format, output_shape* shape);
