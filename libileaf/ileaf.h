/* libileaf: Interleaf raster images decoded into the caller's buffer, row by row.
 *
 *   ileaf_decoder* decoder = ileaf_decoder_new();
 *   ileaf_set_buffer(decoder, data, size);            (or ileaf_set_reader, or ileaf_append)
 *   ileaf_info info;
 *   if (ileaf_read_info(decoder, &info) == ILEAF_OK) {
 *       ... room for ileaf_decoded_size(decoder) bytes: info.height rows of
 *           info.width x info.channels ...
 *       int status = ileaf_decode_image(decoder, pixels, length, 0);
 *       (ILEAF_OK, ILEAF_TRUNCATED: padded, or an error below 0)
 *   }
 *   ileaf_decoder_free(decoder);
 *
 * Bytes that arrive in pieces (a network, a pipe, a loader handed blocks) are appended as they
 * come: ileaf_append(decoder, block, size) ... ileaf_finish(decoder) at the end. The header is
 * read once 799 bytes (the longest header) are there or at the end, so that a file shorter
 * than that is judged whole: a claim of gigabytes over a few bytes is not even told. Until the
 * bytes a call needs are there it answers ILEAF_NEED_MORE and changes nothing: "not yet" is
 * told apart from "never" (ILEAF_ERROR_TOO_SHORT, ILEAF_TRUNCATED) in the library, not in
 * each host. ileaf_rows_available says how many rows can be decoded now; it stays 0 until the
 * image is sure to be given rather than refused, which is when a host allocates it.
 *
 * Every decoder is independent: decoders may be used on many threads at once, one decoder on
 * one thread at a time. Nothing is global, messages included. Rows are 8-bit samples: gray for
 * 1-bit images (black 0, white 255) and 8-bit gray ones, RGB for colormap images (through the
 * map) and 24-bit ones, the pixels the ileaf2pnm program writes.
 *
 * A file costs what it holds. The header is checked against the source's size where that is
 * known (a buffer, ileaf_set_source_size, ileaf_finish) before anything is allocated; rows are
 * read as they are decoded, nothing past the raster is read. A file cut short decodes padded,
 * its missing bytes as 255, with ILEAF_TRUNCATED. It is refused (ILEAF_ERROR_TOO_SHORT) when
 * the padding would cost more than what the file holds plus 16 MiB, counted both in the
 * file's raster bytes and in the bytes the host holds for the rows (the decoded rows at the
 * output size, or ileaf_set_held_row_bytes a row), unless ileaf_set_pad_truncated asks for the
 * padding anyway. A host that wants the image smaller (a thumbnail) sets
 * ileaf_set_output_size and gets area-averaged rows at that size.
 *
 * No call throws or aborts: low memory is ILEAF_ERROR_NO_MEMORY.
 */
#ifndef ILEAF_H
#define ILEAF_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; ileaf_version() gives the library's. */
#define ILEAF_VERSION_MAJOR 1
#define ILEAF_VERSION_MINOR 17
#define ILEAF_VERSION_PATCH 0
#define ILEAF_VERSION_NUMBER                                                                       \
    (ILEAF_VERSION_MAJOR * 10000 + ILEAF_VERSION_MINOR * 100 + ILEAF_VERSION_PATCH)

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

/* The header's facts, in a struct that later versions may lengthen: the caller sets size to
 * sizeof(ileaf_image_info) as it was compiled, and no byte past it is written. */
typedef struct ileaf_image_info {
    size_t size;
    uint32_t width, height;
    int depth, channels, big_endian, colormap_entries; /* as in ileaf_info */
    uint64_t header_bytes;                             /* where the raster starts */
    uint64_t image_bytes; /* header and raster: what a whole file holds (more is never read) */
} ileaf_image_info;

enum {
    ILEAF_OK = 0,
    ILEAF_TRUNCATED = 1, /* rows padded as the program pads them */
    ILEAF_NEED_MORE = 2  /* appended bytes: the call needs more of them (or ileaf_finish) */
};

/* Every error is negative; ileaf_message() says it in the program's words, naming the source
 * when ileaf_set_name gave it a name. An error about the image (all but ILEAF_ERROR_ARGUMENT)
 * sticks: the decoder gives it to every later call but ileaf_message and ileaf_decoder_free.
 * ILEAF_ERROR_ARGUMENT refuses the call alone and leaves the decoder as it was. */
enum {
    ILEAF_ERROR_ARGUMENT = -1,      /* a null pointer, a stride or buffer too small, rows past
                                       the last one, a call out of order or from the decoder's
                                       own reader */
    ILEAF_ERROR_NOT_INTERLEAF = -2, /* no Interleaf magic number at the start */
    ILEAF_ERROR_UNSUPPORTED = -3,   /* compressed, or a depth other than 1, 8 or 24 */
    ILEAF_ERROR_CORRUPT = -4,       /* a header cut short, over 256 colors, no pixels */
    ILEAF_ERROR_TOO_LARGE = -5,     /* more pixels than ileaf_set_max_pixels allows */
    ILEAF_ERROR_TOO_SHORT = -6,     /* too little of the raster there to pad */
    ILEAF_ERROR_READ = -7,          /* the reader returned an error */
    ILEAF_ERROR_NO_MEMORY = -8
};

ILEAF_API ileaf_decoder* ileaf_decoder_new(void);
/* Called from the decoder's own reader, the decoder is freed when the call that read returns. */
ILEAF_API void ileaf_decoder_free(ileaf_decoder*);

/* The source, one of three, set once:
 * - a buffer that outlives the decoder;
 * - a function that reads the next bytes into buffer: up to size, fewer when fewer are there
 *   (0 = the end, negative = an error); it must not call its own decoder;
 * - bytes appended as they arrive (copied; the decoder keeps those it has not decoded yet),
 *   then ileaf_finish when there are no more: from then on the source's size is known and the
 *   image is padded or refused as a whole file would be. */
ILEAF_API int ileaf_set_buffer(ileaf_decoder*, const void* data, size_t size);
ILEAF_API int ileaf_set_reader(ileaf_decoder*,
                               ptrdiff_t (*read)(void* user, void* buffer, size_t size),
                               void* user);
ILEAF_API int ileaf_append(ileaf_decoder*, const void* data, size_t size);
ILEAF_API int ileaf_finish(ileaf_decoder*);
/* The reader's source holds this many bytes (a file's size): the header is checked against
 * it before any row is decoded. Also after ileaf_read_info, before the first row: a host that
 * learns the size only at the end checks it then, before it allocates the image. */
ILEAF_API int ileaf_set_source_size(ileaf_decoder*, uint64_t size);

/* Limits, before ileaf_read_info. 0 pixels: no limit but the source's size (the default). */
ILEAF_API int ileaf_set_max_pixels(ileaf_decoder*, uint64_t max_pixels);
/* Non-zero: a truncated image is padded however little of it is there. */
ILEAF_API int ileaf_set_pad_truncated(ileaf_decoder*, int pad_all);
/* The file's name, for messages ("image" when not set). */
ILEAF_API int ileaf_set_name(ileaf_decoder*, const char* name);

/* Reads the header. Refuses a source that isn't an Interleaf image. */
ILEAF_API int ileaf_read_info(ileaf_decoder*, ileaf_info*);
/* After ileaf_read_info: the header's facts, up to info->size bytes of them. */
ILEAF_API int ileaf_get_image_info(const ileaf_decoder*, ileaf_image_info*);
/* The header at the start of data alone, without a decoder: ILEAF_OK, ILEAF_NEED_MORE when
 * data ends inside it, or the error ileaf_read_info would give. Nothing is allocated. */
ILEAF_API int ileaf_probe(const void* data, size_t size, ileaf_image_info* info);

/* After ileaf_read_info, before the first row: rows of width x height (from 1 to the image's
 * own), each pixel the average of the area of the image it covers. */
ILEAF_API int ileaf_set_output_size(ileaf_decoder*, uint32_t width, uint32_t height);

/* After ileaf_read_info, before the first row: non-zero gives each row as the file packs it
 * instead of samples (no output size then): 1-bit images (width + 7) / 8 bytes, the most
 * significant bit first, 1 for white; 8-bit images their bytes (gray levels, or colormap
 * indices: see ileaf_get_colormap); 24-bit images width x 3 bytes, red, green, blue. For hosts
 * whose pixel formats keep the file's (a codec that offers 1-bit and indexed formats). */
ILEAF_API int ileaf_set_raw_rows(ileaf_decoder*, int raw);
/* After ileaf_read_info, before the first row: the bytes the host holds for each row of the
 * output (its image's row stride) when that is more than the row itself (gray rows held as
 * RGB, 1-bit rows as a byte a pixel). The padding a truncated file would need is counted in
 * them: a host never allocates more for padding than what the file holds plus 16 MiB. */
ILEAF_API int ileaf_set_held_row_bytes(ileaf_decoder*, uint64_t bytes);
/* After ileaf_read_info: the colormap's 256 entries as red, green, blue bytes. A colormap cut
 * short by the end of the file is padded with 255, as the program pads it; entries past the
 * file's color count are the bytes the file holds there. */
ILEAF_API int ileaf_get_colormap(const ileaf_decoder*, uint8_t colormap[768]);
/* The size of an image of width x height within box x box: both sides scaled by one factor so
 * that the longer fits, rounded, each at least 1; the image's own size when it fits. The size
 * the program's thumbnails have. Right for every uint32_t. */
ILEAF_API void ileaf_fit_size(uint32_t width, uint32_t height, uint32_t box, uint32_t* fit_width,
                              uint32_t* fit_height);

/* After ileaf_read_info: the bytes of the whole output at its size, its rows packed (width x
 * channels a row, or the raw rows' size); 0 before the header is read. */
ILEAF_API uint64_t ileaf_decoded_size(const ileaf_decoder*);

/* The next rows (at the output size), 8-bit samples, row i at samples + i x stride. Reads
 * ileaf_read_info's header first if it hasn't been read. ILEAF_TRUNCATED once any byte of the
 * image so far was missing. With appended bytes, the rows there are decoded and
 * ILEAF_NEED_MORE says that fewer than rows were (ileaf_rows_done tells how many in all). */
ILEAF_API int ileaf_decode_rows(ileaf_decoder*, void* samples, size_t stride, uint32_t rows);
/* Every row left into buffer, length bytes long, rows stride apart (0: packed rows). A buffer
 * too small for them is ILEAF_ERROR_ARGUMENT, and nothing is written. */
ILEAF_API int ileaf_decode_image(ileaf_decoder*, void* buffer, size_t length, size_t stride);
/* Output rows decoded so far, and how many more ileaf_decode_rows gives now without needing
 * more bytes (with a reader or a buffer: every row left, once the header is read). */
ILEAF_API uint32_t ileaf_rows_done(const ileaf_decoder*);
ILEAF_API uint32_t ileaf_rows_available(const ileaf_decoder*);

/* For hosts that are handed a file in pieces and feed a reader themselves: how many bytes of
 * the source, from its start, the next rows need; so many given, ileaf_decode_rows(rows) reads
 * no further. Before the header is read: the most a header can take. */
ILEAF_API uint64_t ileaf_bytes_needed(const ileaf_decoder*, uint32_t rows);

/* After ileaf_read_info: the fewest bytes of the source, from its start, with which the image
 * is decoded (padded if short of the whole) rather than refused as too short, at the output
 * size and held row bytes set so far; 0 when any number is. */
ILEAF_API uint64_t ileaf_least_bytes(const ileaf_decoder*);

/* This decoder's last message, never a global; "" when there is none. */
ILEAF_API const char* ileaf_message(const ileaf_decoder*);
/* What a status means, in general words (for a status without its decoder). */
ILEAF_API const char* ileaf_strerror(int status);
ILEAF_API const char* ileaf_version(void);

#ifdef __cplusplus
}
#endif

#endif
