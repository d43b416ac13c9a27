/*
 * Wraps a pm_input in a library decoder that pulls bytes through a callback, fully configured
 * before any header is read.
 */
#include "input_decoder.h"

#include <new>

namespace {

ptrdiff_t read_input(void* user, void* buffer, size_t size) {
    return static_cast<ptrdiff_t>(pm_read(*static_cast<pm_input*>(user), buffer, size));
}

} // namespace

decoder_ptr decoder_for_input(pm_input& in, bool pad_truncated) {
    decoder_ptr decoder(ileaf_decoder_new());
    if (decoder == nullptr) throw std::bad_alloc();
    // The decoder keeps the address of in, so in must outlive the returned decoder and stay in
    // place.
    ileaf_set_reader(decoder.get(), read_input, &in);
    uint64_t size = 0;
    // When the size is unknown, none is set, and the header goes unchecked against it.
    if (pm_input_size(in, &size)) ileaf_set_source_size(decoder.get(), size);
    ileaf_set_pad_truncated(decoder.get(), pad_truncated ? 1 : 0);
    set_name_in_quotes_only(decoder.get(), in.name.c_str());
    return decoder;
}
