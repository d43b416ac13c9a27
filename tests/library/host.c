/* A C host of libileaf, as a program outside this project builds it (pkg-config ileaf): each
 * file named is decoded from a buffer and through a reader of short reads, into rows wider
 * than the image (a stride of its own), and the two must agree; the pixels are written as a
 * PGM or PPM to OUT_FOLDER/NAME.pnm for the test to compare with the program's. One line a file:
 *   NAME WIDTH HEIGHT CHANNELS STATUS MESSAGE
 * Then every file again on eight threads at once, each checking its pixels and that its
 * messages are its own decoder's.
 *   host OUT_FOLDER FILE... */
#define _DEFAULT_SOURCE /* mmap under -std=c99 */
#include <ileaf.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct file {
    const char* path;
    const unsigned char* bytes;
    size_t size;
    ileaf_info info;
    int status;
    char message[512];
    unsigned char* pixels; /* height rows of width x channels, packed */
};

struct short_reads {
    const unsigned char* bytes;
    size_t size, at;
};

static ptrdiff_t read_short(void* user, void* buffer, size_t size) {
    struct short_reads* source = user;
    size_t count = 1 + source->at % 13;
    if (count > size) count = size;
    if (count > source->size - source->at) count = source->size - source->at;
    memcpy(buffer, source->bytes + source->at, count);
    source->at += count;
    return (ptrdiff_t)count;
}

/* Decodes one file; the pixels packed, or NULL. From a buffer, the rows are decoded into one
 * allocation of the image's size, its first row in a call of its own, the rest in another;
 * through the reader (whose source's size the decoder isn't told), row by row into memory
 * grown as rows come, so that a header's claim costs nothing before the rows are there. */
static unsigned char* decode(const struct file* f, int through_reader, ileaf_info* info,
                             int* status, char* message) {
    ileaf_decoder* decoder = ileaf_decoder_new();
    struct short_reads source = {f->bytes, f->size, 0};
    unsigned char *rows = NULL, *packed = NULL;
    if (through_reader)
        ileaf_set_reader(decoder, read_short, &source);
    else
        ileaf_set_buffer(decoder, f->bytes, f->size);
    *status = ileaf_read_info(decoder, info);
    if (*status == ILEAF_OK) {
        size_t row = (size_t)info->width * (size_t)info->channels, stride = row + 5;
        if (!through_reader) {
            rows = malloc(stride * info->height);
            *status = ileaf_decode_rows(decoder, rows, stride, 1);
            if (*status >= 0 && info->height > 1)
                *status = ileaf_decode_rows(decoder, rows + stride, stride, info->height - 1);
        } else {
            size_t room = 0;
            for (uint32_t y = 0; y < info->height && *status >= 0; ++y) {
                if ((size_t)(y + 1) * stride > room) {
                    room =
                        room * 2 > (size_t)(y + 1) * stride ? room * 2 : (size_t)(y + 1) * stride;
                    rows = realloc(rows, room);
                }
                *status = ileaf_decode_rows(decoder, rows + (size_t)y * stride, stride, 1);
            }
        }
        if (*status >= 0) {
            packed = malloc(row * info->height);
            for (uint32_t y = 0; y < info->height; ++y)
                memcpy(packed + y * row, rows + y * stride, row);
        }
        free(rows);
    }
    snprintf(message, 512, "%s", ileaf_message(decoder));
    ileaf_decoder_free(decoder);
    return packed;
}

static int same_result(const struct file* f, const unsigned char* pixels, int status,
                       const char* message) {
    size_t bytes = (size_t)f->info.width * f->info.height * (size_t)f->info.channels;
    if (status != f->status || strcmp(message, f->message) != 0) return 0;
    if ((pixels == NULL) != (f->pixels == NULL)) return 0;
    return pixels == NULL || memcmp(pixels, f->pixels, bytes) == 0;
}

static struct file* files;
static int file_count;
static int thread_failures;
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;
/* The threads start decoding together, so that their decoders are at work at the same time
 * (and ThreadSanitizer sees them so) rather than one after the other as each is started. */
static pthread_barrier_t start_together;

static void* decode_all(void* first) {
    pthread_barrier_wait(&start_together);
    for (int round = 0; round < 20; ++round)
        for (int k = 0; k < file_count; ++k) {
            const struct file* f = &files[(k + (int)(size_t)first) % file_count];
            ileaf_info info;
            int status;
            char message[512];
            unsigned char* pixels = decode(f, (round + k) % 2, &info, &status, message);
            if (!same_result(f, pixels, status, message)) {
                pthread_mutex_lock(&failures_lock);
                ++thread_failures;
                fprintf(stderr, "thread: %s differs: status %d '%s'\n", f->path, status, message);
                pthread_mutex_unlock(&failures_lock);
            }
            free(pixels);
        }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: host OUT_FOLDER FILE...\n");
        return 2;
    }
    printf("libileaf %s\n", ileaf_version());
    file_count = argc - 2;
    files = calloc((size_t)file_count, sizeof *files);
    int failures = 0;
    for (int i = 0; i < file_count; ++i) {
        struct file* f = &files[i];
        f->path = argv[i + 2];
        /* Mapped, not read: a file's pages cost only when the library reads them. */
        int fd = open(f->path, O_RDONLY);
        struct stat facts;
        if (fd < 0 || fstat(fd, &facts) != 0) return 2;
        f->size = (size_t)facts.st_size;
        f->bytes =
            f->size == 0 ? (unsigned char*)"" : mmap(NULL, f->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (f->bytes == MAP_FAILED) return 2;
        close(fd);
        f->pixels = decode(f, 0, &f->info, &f->status, f->message);
        ileaf_info info;
        int status;
        char message[512];
        unsigned char* again = decode(f, 1, &info, &status, message);
        if (!same_result(f, again, status, message)) {
            fprintf(stderr, "%s: through the reader: status %d '%s', from the buffer %d '%s'\n",
                    f->path, status, message, f->status, f->message);
            ++failures;
        }
        free(again);
        const char* name = strrchr(f->path, '/') ? strrchr(f->path, '/') + 1 : f->path;
        printf("%s %u %u %d %d %s\n", name, f->info.width, f->info.height, f->info.channels,
               f->status, f->message);
        if (f->pixels != NULL) {
            char out_path[4096];
            snprintf(out_path, sizeof out_path, "%s/%s.pnm", argv[1], name);
            FILE* out = fopen(out_path, "wb");
            if (out == NULL) return 2;
            fprintf(out, "P%c\n%u %u\n255\n", f->info.channels == 3 ? '6' : '5', f->info.width,
                    f->info.height);
            fwrite(f->pixels, 1, (size_t)f->info.width * f->info.height * (size_t)f->info.channels,
                   out);
            fclose(out);
        }
    }
    pthread_t threads[8];
    pthread_barrier_init(&start_together, NULL, 8);
    for (size_t t = 0; t < 8; ++t) pthread_create(&threads[t], NULL, decode_all, (void*)t);
    for (size_t t = 0; t < 8; ++t) pthread_join(threads[t], NULL);
    printf("8 threads x 20 rounds x %d files: %d differed\n", file_count, thread_failures);
    return failures + thread_failures == 0 ? 0 : 1;
}
