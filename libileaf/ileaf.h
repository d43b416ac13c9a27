/* libileaf: Interleaf raster images decoded into the caller's buffer, row by row.
 *
 *   ileaf_decoder* decoder = ileaf_decoder_new();
 *   ileaf_set_buffer(decoder, data, size);            (or ileaf_set_reader)
 *   ileaf_info info;
 *   if (ileaf_read_info(decoder, &info) == ILEAF_OK) {
 *       ... room for info.height rows of info.width x info.channels bytes ...
 *       int status = ileaf_decode_rows(decoder, pixels, stride, info.height);
 *       (ILEAF_OK, ILEAF_TRUNCATED: padded, or an error below 0)
 *   }
 *   ileaf_decoder_free(decoder);
 *
 * Every decoder is independent: decoders may be used on many threads at once, one decoder on
 * one thread at a time. Nothing is global, messages included. Rows are 8-bit samples: gray for
 * 1-bit images (black 0, white 255) and 8-bit gray ones, RGB for colormap images (through the
 * map) and 24-bit ones, the pixels the ileaf2pnm program writes.
 *
 * A file costs what it holds. The header is checked against the source's size where that is
 * known (a buffer, or ileaf_set_source_size) before anything is allocated; rows are read as
 * they are decoded, nothing past the raster is read. A file cut short decodes padded, its
 * missing bytes as 255, with ILEAF_TRUNCATED; one that holds less than half of its raster and
 * would need more than 16 MiB of padding is refused (ILEAF_ERROR_TOO_SHORT) unless
 * ileaf_set_pad_truncated asks for the padding anyway. A host that wants the image smaller
 * (a thumbnail) sets ileaf_set_output_size and gets area-averaged rows at that size.
 */
#ifndef ILEAF_H
#define ILEAF_H

#include <stddef.h>
#include <stdint.h>

#if defined(ILEAF_BUILDING) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define ILEAF_API __attribute__((visibility("default")))
#else
#define ILEAF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ileaf_decoder ileaf_decoder;

typedef struct ileaf_info {
    uint32_t width, height;
    int depth;            /* 1, 8 or 24, as the header says */
    int channels;         /* samples a pixel in ileaf_decode_rows: 1 gray, 3 RGB */
    int big_endian;       /* the file's byte order */
    int colormap_entries; /* 0 when none */
} ileaf_info;

enum { ILEAF_OK = 0, ILEAF_TRUNCATED = 1 /* rows padded as the program pads them */ };

/* Every error is negative; ileaf_message() says it in the program's words. After an error
 * the decoder gives the same error to every later call but ileaf_message and ileaf_decoder_free. */
enum {
    ILEAF_ERROR_ARGUMENT = -1,      /* a null pointer, a stride too small, rows past the last
                                       one, a call out of order */
    ILEAF_ERROR_NOT_INTERLEAF = -2, /* no Interleaf magic number at the start */
    ILEAF_ERROR_UNSUPPORTED = -3,   /* compressed, or a depth other than 1, 8 or 24 */
    ILEAF_ERROR_CORRUPT = -4,       /* a header cut short, over 256 colors, no pixels */
    ILEAF_ERROR_TOO_LARGE = -5,     /* more pixels than ileaf_set_max_pixels allows */
    ILEAF_ERROR_TOO_SHORT = -6,     /* too little of the raster there to pad */
    ILEAF_ERROR_READ = -7,          /* the reader returned an error */
    ILEAF_ERROR_NO_MEMORY = -8
};

ILEAF_API ileaf_decoder* ileaf_decoder_new(void);
ILEAF_API void ileaf_decoder_free(ileaf_decoder*);

/* The source: a buffer that outlives the decoder, or a function that reads the next bytes
 * into buffer: up to size, fewer when fewer are there (0 = the end, negative = an error). */
ILEAF_API int ileaf_set_buffer(ileaf_decoder*, const void* data, size_t size);
ILEAF_API int ileaf_set_reader(ileaf_decoder*,
                               ptrdiff_t (*read)(void* user, void* buffer, size_t size),
                               void* user);
/* The reader's source holds this many bytes (a file's size): the header is checked against
 * it before any row is decoded. Also after ileaf_read_info, before the first row: a host that
 * learns the size only at the end (one handed a file in pieces) checks it then, before it
 * allocates the image. */
ILEAF_API int ileaf_set_source_size(ileaf_decoder*, uint64_t size);

/* Limits, before ileaf_read_info. 0 pixels: no limit but the source's size (the default). */
ILEAF_API int ileaf_set_max_pixels(ileaf_decoder*, uint64_t max_pixels);
/* Non-zero: a truncated image is padded however little of it is there. */
ILEAF_API int ileaf_set_pad_truncated(ileaf_decoder*, int pad_all);
/* The file's name, for messages ("image" when not set). */
ILEAF_API int ileaf_set_name(ileaf_decoder*, const char* name);

/* Reads the header. Refuses a source that isn't an Interleaf image. */
ILEAF_API int ileaf_read_info(ileaf_decoder*, ileaf_info*);

/* After ileaf_read_info, before the first row: rows of width x height (from 1 to the image's
 * own), each pixel the average of the area of the image it covers. */
ILEAF_API int ileaf_set_output_size(ileaf_decoder*, uint32_t width, uint32_t height);

/* After ileaf_read_info, before the first row: non-zero gives each row as the file packs it
 * instead of samples (no output size then): 1-bit images (width + 7) / 8 bytes, the most
 * significant bit first, 1 for white; 8-bit images their bytes (gray levels, or colormap
 * indices: see ileaf_get_colormap); 24-bit images width x 3 bytes, red, green, blue. For hosts
 * whose pixel formats keep the file's (a codec that offers 1-bit and indexed formats). */
ILEAF_API int ileaf_set_raw_rows(ileaf_decoder*, int raw);
/* After ileaf_read_info: the colormap's 256 entries as red, green, blue bytes (entries the
 * file doesn't use are 0). */
ILEAF_API int ileaf_get_colormap(const ileaf_decoder*, uint8_t colormap[768]);
/* The size of an image of width x height within box x box: both sides scaled by one factor so
 * that the longer fits, rounded, each at least 1; the image's own size when it fits. The size
 * the program's thumbnails have. */
ILEAF_API void ileaf_fit_size(uint32_t width, uint32_t height, uint32_t box, uint32_t* fit_width,
                              uint32_t* fit_height);

/* The next rows (at the output size), 8-bit samples, row i at samples + i x stride. Reads
 * ileaf_read_info's header first if it hasn't been read. ILEAF_TRUNCATED once any byte of the
 * image so far was missing. */
ILEAF_API int ileaf_decode_rows(ileaf_decoder*, void* samples, size_t stride, uint32_t rows);

/* For hosts that are handed a file in pieces: how many bytes of the source, from its start,
 * the next rows need; so many given, ileaf_decode_rows(rows) reads no further. Before the
 * header is read: the most a header can take. */
ILEAF_API uint64_t ileaf_bytes_needed(const ileaf_decoder*, uint32_t rows);

/* After ileaf_read_info: the fewest bytes of the source, from its start, with which the image
 * is decoded (padded if short of the whole) rather than refused as too short; 0 when any
 * number is. A host handed a file in pieces allocates the image once so many have come. */
ILEAF_API uint64_t ileaf_least_bytes(const ileaf_decoder*);

/* This decoder's last message, never a global; "" when there is none. */
ILEAF_API const char* ileaf_message(const ileaf_decoder*);
ILEAF_API const char* ileaf_version(void);

#ifdef __cplusplus
}
#endif

#endif
