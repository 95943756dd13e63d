// The library's diagnostic log: one line per event, into an hourly file under a dated folder,
// written only while the switch file "signal_dbg.txt" was present at the last dtmf_open or
// callerid_open.
#ifndef SIGVOX_SIGNAL_DBG_H
#define SIGVOX_SIGNAL_DBG_H

#include <atomic>
#include <cstdint>
#include <ctime>

// The log switch, 0 at load. Read without the log lock so that a switched-off log costs a load.
extern std::atomic<int> dbg_enabled;

// Looks for "signal_dbg.txt" in the current directory and sets dbg_enabled accordingly.
void signal_dbg_take_switch();

// Writes "CC HH:MM:SS text" and CR LF. Texts longer than 285 characters are cut to fit the
// 300-character line.
void signal_dbg_write(int32_t channel, const char *text);

// printf-style front end of signal_dbg_write; formats nothing while the log is off.
void signal_dbg_printf(int32_t channel, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Closes the open log file; the next line reopens the hour's file and appends to it.
void signal_dbg_close_file();

// Test hooks: the clock the writer reads (null restores time()), and forgetting all that the
// writer remembers (closes the file; the next line creates the folders again).
void signal_dbg_set_clock(std::time_t (*clock)());
void signal_dbg_forget();

constexpr int signal_dbg_line_size = 300;    // characters, including CR LF and the NUL
constexpr int signal_dbg_channel_none = 99;  // lines that belong to no channel

#endif
