/* Loads ileaf.dll by its path, as the Pillow plugin's ctypes does on Windows, and decodes one
 * image through a read callback with the file's size given: the samples go to standard output
 * as a PGM or PPM, a failure's message to standard error.
 *   dll_client ILEAF.DLL IMAGE */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ileaf.h"

/* Looks the C API up at run time and calls it through pointers alone. The open FILE travels as the
   reader's user pointer, and read_file pulls from it whenever the decoder asks. The order is
   reader, size, header, then all rows in one call; a setup failure exits with 2, any decoder
   status but ILEAF_OK with 1. */
static ptrdiff_t read_file(void* user, void* buffer, size_t size) {
    size_t count = fread(buffer, 1, size, (FILE*)user);
    /* A count of 0 means the end of the file unless the stream's error flag is set, which gives
       -1. Bytes got before an error are still returned. */
    return count == 0 && ferror((FILE*)user) ? -1 : (ptrdiff_t)count;
}

/* Needs a variable named library in scope. The step through void (*)(void) avoids compiler
   warnings about casting between unlike function types. */
#define LOAD(name) name##_t name##_p = (name##_t)(void (*)(void))GetProcAddress(library, #name)

typedef ileaf_decoder* (*ileaf_decoder_new_t)(void);
typedef void (*ileaf_decoder_free_t)(ileaf_decoder*);
typedef int (*ileaf_set_reader_t)(ileaf_decoder*, ptrdiff_t (*)(void*, void*, size_t), void*);
typedef int (*ileaf_set_source_size_t)(ileaf_decoder*, uint64_t);
typedef int (*ileaf_read_info_t)(ileaf_decoder*, ileaf_info*);
typedef int (*ileaf_decode_rows_t)(ileaf_decoder*, void*, size_t, uint32_t);
typedef const char* (*ileaf_message_t)(const ileaf_decoder*);

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dll_client ILEAF.DLL IMAGE\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        fprintf(stderr, "dll_client: can't load %s\n", argv[1]);
        return 2;
    }
    LOAD(ileaf_decoder_new);
    LOAD(ileaf_decoder_free);
    LOAD(ileaf_set_reader);
    LOAD(ileaf_set_source_size);
    LOAD(ileaf_read_info);
    LOAD(ileaf_decode_rows);
    LOAD(ileaf_message);
    if (!ileaf_decoder_new_p || !ileaf_decoder_free_p || !ileaf_set_reader_p ||
        !ileaf_set_source_size_p || !ileaf_read_info_p || !ileaf_decode_rows_p ||
        !ileaf_message_p) {
        fprintf(stderr, "dll_client: %s lacks a name of the C API\n", argv[1]);
        return 2;
    }
    FILE* file = fopen(argv[2], "rb");
    if (!file) {
        fprintf(stderr, "dll_client: can't open %s\n", argv[2]);
        return 2;
    }
    _fseeki64(file, 0, SEEK_END);
    uint64_t size = (uint64_t)_ftelli64(file);
    /* The reader starts where the stream stands: left at the end, its first fread would get
       nothing. */
    _fseeki64(file, 0, SEEK_SET);
    ileaf_decoder* decoder = ileaf_decoder_new_p();
    ileaf_set_reader_p(decoder, read_file, file);
    ileaf_set_source_size_p(decoder, size);
    ileaf_info info;
    int status = ileaf_read_info_p(decoder, &info);
    unsigned char* pixels = NULL;
    size_t stride = 0;
    if (status == ILEAF_OK) {
        stride = (size_t)info.width * (size_t)info.channels;
        pixels = malloc(stride * info.height);
        status = pixels ? ileaf_decode_rows_p(decoder, pixels, stride, info.height)
                        : ILEAF_ERROR_NO_MEMORY;
    }
    /* A nonnegative status other than ILEAF_OK still has its rows written; the message and exit
       code 1 follow. */
    if (status >= 0) {
        /* In text mode Windows writes byte 10 as 13 10, which would spoil the samples. */
        _setmode(_fileno(stdout), _O_BINARY);
        printf("P%d\n%u %u\n255\n", info.channels == 1 ? 5 : 6, info.width, info.height);
        fwrite(pixels, 1, stride * info.height, stdout);
    }
    if (status != ILEAF_OK) fprintf(stderr, "%s\n", ileaf_message_p(decoder));
    free(pixels);
    ileaf_decoder_free_p(decoder);
    fclose(file);
    return status == ILEAF_OK ? 0 : 1;
}
