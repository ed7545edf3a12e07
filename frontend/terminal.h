// The console while a conversion runs: the "q" key, the stop signals and sleep.
#pragma once

#include <csignal>
#include <cstdint>

// Number of the stop signal received (SIGINT or SIGTERM), 0 while none.
extern volatile sig_atomic_t converter_received_signal;
// Set once "q" has been read from the console.
extern int converter_stop_key_pressed;

// Puts standard input into non-blocking, unechoed character mode when it is a
// terminal and no input reads from it; the old mode comes back at exit and when
// a stop signal arrives. Installs converter_on_signal for SIGINT and SIGTERM.
void converter_terminal_init(int reading_stdin);
// Restores the terminal mode converter_terminal_init changed (nothing otherwise).
// Safe from a signal handler and at exit; calling it twice is harmless.
void converter_restore_terminal();
// One waiting key, or -1 when none is (never blocks; -1 while the terminal is not
// set up).
int converter_read_key();
// 1 when "q" has been pressed (remembered once seen), 0 otherwise; the byte
// stream layer's interrupt callback.
int converter_poll_keyboard();
// Stores the signal number; the loop reads it on its next pass.
void converter_on_signal(int signal_number);
// Sleeps, going on after interruptions until the time has passed.
void converter_sleep_ms(int64_t milliseconds);
