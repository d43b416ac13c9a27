// Every way an image can reach the program gives the same result: a named file, standard input
// redirected from the file, a pipe that delivers one byte per read, a pipe that delivers
// pieces of random small sizes, and (in-process) memory. Standard output, standard error and
// the status must agree for every seed image and every regression file, raw and plain.
#include "convert_in_memory.h"
#include "pipe_feeder.h"
#include "run_program.h"
#include "sample_images.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace {

struct corpus_file {
    std::string name;
    bytes_t bytes;
};

std::vector<corpus_file> corpus() {
    std::vector<corpus_file> files;
    for (const sample_image& s : seed_images()) {
        bytes_t whole = encode(s.file);
        files.push_back({s.name, whole});
        // Cut inside the header and inside the raster: refused, and ended early.
        files.push_back({s.name + "-cut-header", bytes_t(whole.begin(), whole.begin() + 20)});
        files.push_back(
            {s.name + "-cut-raster",
             bytes_t(whole.begin(), whole.end() - static_cast<long>(whole.size() / 4))});
    }
    for (const auto& entry : std::filesystem::directory_iterator(ILEAF2PNM_REGRESSIONS)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
        std::string bytes = read_file(entry.path().string());
        files.push_back({entry.path().filename().string(), bytes_t(bytes.begin(), bytes.end())});
    }
    return files;
}

// The input's name is the only thing that may differ between the paths.
std::string without_name(std::string err, const std::string& name) {
    for (const std::string& shown : {name, std::string("standard input")})
        for (size_t at; (at = err.find("'" + shown + "'")) != std::string::npos;)
            err.replace(at, shown.size() + 2, "'INPUT'");
    return err;
}

run_result run_from_pipe(const std::vector<std::string>& args, const bytes_t& bytes,
                         std::function<size_t(size_t)> piece, bool one_read_per_piece) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer = feed_pipe(ends[1], bytes, std::move(piece), one_read_per_piece);
    run_options options;
    options.stdin_fd = ends[0];
    run_result r = run_program(args, options);
    close(ends[0]);
    writer.join();
    return r;
}

void expect_same_run(const run_result& want, const run_result& have, const std::string& path,
                     const std::string& what) {
    EXPECT_EQ(have.status, want.status) << what;
    EXPECT_EQ(have.signal, 0) << what;
    EXPECT_EQ(without_name(have.err, path), without_name(want.err, path)) << what;
    EXPECT_TRUE(have.out == want.out) << what << ": stdout differs";
}

TEST(input_paths, give_the_same_output_message_and_status) {
    for (const corpus_file& f : corpus()) {
        SCOPED_TRACE(f.name);
        std::string path = write_scratch_file("paths-" + f.name, f.bytes);
        for (bool plain : {false, true}) {
            std::vector<std::string> options;
            if (plain) options.push_back("--plain");
            std::vector<std::string> with_file = options;
            with_file.push_back(path);

            run_result named = run_program(with_file);
            expect_same_run(named, run_program(options, path), path, "standard input");
            expect_same_run(named,
                            run_from_pipe(
                                options, f.bytes, [](size_t) { return 1; }, true),
                            path, "a pipe, one byte per read");
            std::mt19937 pieces(static_cast<unsigned>(f.bytes.size()));
            expect_same_run(named,
                            run_from_pipe(
                                options, f.bytes, [&](size_t) { return pieces() % 13 + 1; }, false),
                            path, "a pipe, random small pieces");

            conversion memory = convert_stream(
                [&] { return pm_open_memory(f.bytes.data(), f.bytes.size(), path.c_str()); },
                plain);
            std::string err = named.err;
            // In memory the warnings are off: only the fatal message is compared.
            if (err.rfind("ileaf2pnm: Warning:", 0) == 0) err.erase(0, err.find('\n') + 1);
            EXPECT_EQ(memory.status, named.status) << "memory";
            EXPECT_EQ(memory.message.empty() ? "" : "ileaf2pnm: " + memory.message + "\n", err)
                << "memory";
            EXPECT_TRUE(memory.output == named.out) << "memory: output differs";
        }
        unlink(path.c_str());
    }
}

} // namespace
