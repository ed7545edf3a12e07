// Console handling. Standard input goes into unechoed character mode with
// reads that never wait, but only when it is a terminal that no input reads
// and we run in its foreground; otherwise it is left alone (a pipe feeding an
// input must not lose bytes).
#include "frontend/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

volatile sig_atomic_t converter_received_signal = 0;
int converter_stop_key_pressed = 0;

namespace {

termios saved_mode;
// Set while saved_mode holds the mode to restore; cleared by the first restore.
volatile sig_atomic_t terminal_changed = 0;
bool exit_routine_registered = false;

void restore_at_exit() { converter_restore_terminal(); }

}  // namespace

void converter_on_signal(int signal_number) {
    converter_received_signal = signal_number;
    // tcsetattr is async-signal-safe: the shell gets its mode back even if the
    // loop never comes round again.
    converter_restore_terminal();
}

void converter_restore_terminal() {
    if (terminal_changed) {
        terminal_changed = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    }
}

void converter_terminal_init(int reading_stdin) {
    // Only in the terminal's foreground: changing its mode from a background
    // job would stop the process (SIGTTOU).
    if (!reading_stdin && isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() && !terminal_changed &&
        tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
        termios mode = saved_mode;
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still signals
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) terminal_changed = 1;
    }
    if (!exit_routine_registered) {
        exit_routine_registered = true;
        std::atexit(restore_at_exit);
    }
    struct sigaction action = {};
    action.sa_handler = converter_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int converter_read_key() {
    if (!terminal_changed) return -1;
    pollfd waiting = {STDIN_FILENO, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) return -1;
    unsigned char key;
    if (read(STDIN_FILENO, &key, 1) != 1) return -1;
    return key;
}

int converter_poll_keyboard() {
    if (converter_stop_key_pressed || converter_received_signal) return 1;
    int key = converter_read_key();
    converter_stop_key_pressed = key == 'q';
    return converter_stop_key_pressed;
}

void converter_sleep_ms(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // Interrupted sleeps go on unless a stop signal came: the loop must see it soon.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && !converter_received_signal) {
    }
}
