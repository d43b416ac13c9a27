// A libileaf decoder over one of the program's own inputs, for what the program decodes
// through the library (thumbnails, the page's questions about a File): the input read through
// the decoder's reader, its size told where the system knows it, its name in the messages,
// and pad_truncated as the program was given --pad-truncated.
#pragma once

#include "../portable_map/input.h"
#include "ileaf.h"

#include <memory>

struct decoder_free {
    void operator()(ileaf_decoder* decoder) const { ileaf_decoder_free(decoder); }
};
using decoder_ptr = std::unique_ptr<ileaf_decoder, decoder_free>;

// Throws std::bad_alloc when there is no memory for a decoder.
decoder_ptr decoder_for_input(pm_input& in, bool pad_truncated);

// The file's name where the program's own messages quote it ('NAME' ended early), but no
// "NAME: " before the others: the program names the file where it reports them.
int set_name_in_quotes_only(ileaf_decoder* decoder, const char* name);
