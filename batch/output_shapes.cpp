/*
 * Works out an output's kind and size from the image's header, without converting it; *shape is
 * written only once every check has passed.
 */
#include "output_shapes.h"

#include "../converter/image_kind.h"

bool output_shape_of(const ileaf_header_facts& header, output_format format, output_shape* shape) {
    if (!header.whole || header.width < 0 || header.height < 0) return false;
    output_kind kind = choose_output_kind(header.depth, header.color_count);
    if (kind == output_kind::none) return false;
    char raw = kind == output_kind::pbm_bit ? '4' : kind == output_kind::pgm_gray ? '5' : '6';
    // The raw digit less 3 is its plain form: '6' becomes '3'. PNG gets the number 0, not a
    // character.
    shape->kind = format == output_format::png         ? 0
                  : format == output_format::plain_pnm ? static_cast<char>(raw - 3)
                                                       : raw;
    shape->width = static_cast<uint64_t>(header.width);
    shape->height = static_cast<uint64_t>(header.height);
    return true;
}
