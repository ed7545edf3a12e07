/*
 * Sets up and clears away the global state that the command-line tests share. Each test starts
 * from reset settings and newly allocated option holders, with exits and output files routed to
 * test routines. The parse helper builds an argument vector and hands the parser to run(), which
 * turns a thrown exit into a status. Teardown frees the texts, filters and holders before
 * resetting the settings, since the reset comes too late to find what a run allocated.
 */
#include "command_line_helpers.h"

#include "codec/codec_session.h"
#include "codec/packet_filter.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "formats/format_list.h"
#include "frontend/converter_state.h"
#include "frontend/output_files.h"
#include "frontend/settings.h"
#include "scaler/image_scaler.h"
#include "util/log.h"
#include "util/memory.h"

std::vector<std::string> command_line_test_outputs;

namespace {

// Throwing unwinds out of the parser, so code after the exit call does not run and run() can
// return the status.
void throwing_exit(int status) { throw ConverterExitCalled{status}; }

void collect_output(const char *name) { command_line_test_outputs.push_back(name); }

void free_filters(PacketFilterState *filter) {
    while (filter) {
        // The link is read first because the node may not be used once it is closed.
        PacketFilterState *next = filter->next;
        bitstream_filter_close(filter);
        filter = next;
    }
}

// Everything the settings own that a run may have allocated.
void free_settings() {
    for (char **text : {&converter_title, &converter_author, &converter_copyright, &converter_comment, &converter_album,
                        &converter_pass_log_prefix, &converter_audio_language, &converter_subtitle_language,
                        &converter_input_extra_text, &converter_video_stats_name})
        memory_free_and_clear(text);
    memory_free_and_clear(&converter_intra_matrix);
    memory_free_and_clear(&converter_inter_matrix);
    free_filters(converter_pending_audio_filters);
    free_filters(converter_pending_video_filters);
    // free_filters gets copies of the list heads, so the globals must be cleared here.
    converter_pending_audio_filters = converter_pending_video_filters = nullptr;
    converter_free_recorded_options();
}

void free_holders() {
    // Iterating by reference makes the null land in the array itself.
    for (CodecSession *&holder : converter_option_holders) {
        memory_free(holder);
        holder = nullptr;
    }
    container_free(converter_container_holder);
    converter_container_holder = nullptr;
    image_scaler_free(converter_scaler_holder);
    converter_scaler_holder = nullptr;
}

}  // namespace

void CommandLineFixture::SetUpTestSuite() { format_registry_register_all(); }

void CommandLineFixture::SetUp() {
    converter_settings_reset();
    for (int type = 0; type < 4; type++) converter_option_holders[type] = codec_session_alloc_for_type(type);
    converter_container_holder = container_alloc();
    converter_scaler_holder =
        image_scaler_create(16, 16, 0, 16, 16, 0, converter_scaler_flags, nullptr, nullptr, nullptr);
    ASSERT_NE(converter_option_holders[3], nullptr);
    ASSERT_NE(converter_container_holder, nullptr);
    ASSERT_NE(converter_scaler_holder, nullptr);
    converter_exit_routine = throwing_exit;
    command_line_output_file_handler = collect_output;
    command_line_test_outputs.clear();
}

void CommandLineFixture::TearDown() {
    free_settings();
    free_holders();
    converter_settings_reset();
    converter_exit_routine = nullptr;
    command_line_output_file_handler = converter_open_output_file;
    argv_storage_.clear();
    log_set_callback(nullptr);
    log_set_level(LogLevel::Info);
}

int CommandLineFixture::parse(const std::vector<std::string> &words, const CommandLineOption *table) {
    // Handlers may keep pointers into the argument vector: it lives until TearDown.
    std::vector<char *> argv;
    argv_storage_.push_back("mediaconv");
    argv.push_back(argv_storage_.back().data());
    for (const std::string &w : words) {
        // A deque keeps its elements in place when it grows at the end, so the pointers already
        // taken stay valid. A vector of strings could move them.
        argv_storage_.push_back(w);
        argv.push_back(argv_storage_.back().data());
    }
    // The closing null is not counted: for one word the vector has three entries and the count
    // passed is 2.
    argv.push_back(nullptr);
    return run([&] { command_line_parse(static_cast<int>(argv.size() - 1), argv.data(), table); });
}
