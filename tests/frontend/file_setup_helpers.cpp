/*
 * Gives each input- and output-file test a known starting state and undoes what the test opened.
 * The code under test keeps its state in globals, so set-up resets them and allocates new option
 * holders, while teardown closes files, forgets recorded options, resets the settings and frees
 * the holders. reset_run does the same in mid-test, for tests that open several inputs in turn.
 * Closing walks the global counts and pointers, so it comes before anything that clears them.
 */
#include "file_setup_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "codec/codec_session.h"
#include "codec/packet_filter.h"
#include "codec/worker_pool.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "formats/format_list.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/settings.h"
#include "util/log.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

void free_holders() {
    // Taken by reference, so the null lands in the global array and a second call finds no stale
    // pointer.
    for (CodecSession *&holder : converter_option_holders) {
        memory_free(holder);
        holder = nullptr;
    }
    container_free(converter_container_holder);
    converter_container_holder = nullptr;
}

void close_files() {
    for (int f = 0; f < converter_input_file_count; f++) {
        Container *in = converter_input_files[f];
        // The pool is reached through the stream's session, so it goes before the container is
        // closed.
        for (uint32_t i = 0; i < in->stream_count; i++) codec_worker_pool_destroy(in->streams[i]->codec_session);
        container_close_input(in);
    }
    // Goes over the full table and not just the open outputs, so a chain left at any index is
    // closed.
    for (int f = 0; f < CONVERTER_MAX_FILES; f++)
        for (int i = 0; i < CONVERTER_MAX_STREAMS_PER_FILE; i++) {
            PacketFilterState *filter = converter_stream_filters[f][i];
            while (filter) {
                // Read before the close, after which the node is not touched again.
                PacketFilterState *next = filter->next;
                bitstream_filter_close(filter);
                filter = next;
            }
        }
    for (int f = 0; f < converter_output_file_count; f++) {
        Container *out = converter_output_files[f];
        for (uint32_t i = 0; i < out->stream_count; i++) {
            CodecSession *s = out->streams[i]->codec_session;
            codec_worker_pool_destroy(s);
            memory_free(s->rate_overrides);
        }
        container_close_output(out);
    }
    for (PacketFilterState *pending : {converter_pending_audio_filters, converter_pending_video_filters})
        while (pending) {
            PacketFilterState *next = pending->next;
            bitstream_filter_close(pending);
            pending = next;
        }
    memory_free(converter_audio_language);
    memory_free(converter_subtitle_language);
}

}  // namespace

void FileSetupFixture::SetUpTestSuite() { format_registry_register_all(); }

void FileSetupFixture::SetUp() {
    dir_ = test_support::make_temp_dir("file_setup");
    ASSERT_FALSE(dir_.empty());
    // The stream dumps of opened inputs would only fill the test log.
    saved_log_level_ = log_get_level();
    log_set_level(LogLevel::Error);
    converter_settings_reset();
    reset_run();
}

void FileSetupFixture::TearDown() {
    close_files();
    converter_free_recorded_options();
    converter_settings_reset();
    free_holders();
    log_set_level(saved_log_level_);
    test_support::remove_tree(dir_);
}

void FileSetupFixture::reset_run() {
    close_files();
    converter_free_recorded_options();
    converter_settings_reset();
    free_holders();
    // The index is the media type. The old holders were freed just above, so no pointer that still
    // needs freeing is overwritten.
    for (int type = 0; type < 4; type++) converter_option_holders[type] = codec_session_alloc_for_type(type);
    converter_container_holder = container_alloc();
    converter_verbosity = 0;
}

void FileSetupFixture::sox(const std::string &arguments) const {
    // If the folder cannot be entered, && keeps sox from writing elsewhere and the status is
    // non-zero.
    std::string command = "cd '" + dir_ + "' && sox " + arguments + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

bool FileSetupFixture::have_sox() { return test_support::have_program("sox"); }

bool file_exists(const std::string &path) {
    struct stat st;
    // Any stat failure counts as absent; a folder counts as present.
    return stat(path.c_str(), &st) == 0;
}

StdinFrom::StdinFrom(const std::string &path) : saved_(dup(STDIN_FILENO)) {
    int fd = open(path.c_str(), O_RDONLY);
    // When the file cannot be opened, standard input stays as it was.
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
}

StdinFrom::~StdinFrom() {
    if (saved_ >= 0) {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
}
