// Progress line, final report and the messages for failed opens.
#pragma once

#include <cstdint>

struct Container;
struct OutputStreamState;

// Time of the last progress line in microseconds, -1 before the first call.
extern int64_t converter_last_report_us;
// Pictures counted per quantiser 0..51 for the quantiser histogram.
extern int32_t converter_quality_counts[52];

// Progress line (not final: at most every half second, the first call only
// starts the clock) or the final report with the totals, on standard error.
void converter_print_report(int final_report, Container **output_files, OutputStreamState **table, int count);
// The same with the clock given, in microseconds (progress lines only read it).
void converter_print_report_at(int final_report, Container **output_files, OutputStreamState **table, int count,
                               int64_t now_us);

// One message on standard error naming the file and what went wrong opening it.
void command_line_print_open_error(const char *file_name, int error_code);
// The text that message uses for error_code (a ResultCode).
const char *converter_open_error_text(int error_code);

// Why reading the input stopped early, when it did: the damage its demuxer
// noted, or the system's read error; nothing after a clean end. Said once
// per input.
void converter_report_input_end(Container *input);

// Microseconds of a monotonic clock; the reports and the loop use it.
int64_t converter_clock_us();
