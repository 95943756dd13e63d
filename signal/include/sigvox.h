/* sigvox: signal analysis for telephone-line audio.
 *
 * Three independent families of functions: DTMF digits (dtmf_*), call-progress tone cadences
 * (tone_*) and on-hook caller ID (callerid_*). Each family is opened once, then up to 32
 * channels are opened on it; a channel is named by an integer handle and fed one line's audio,
 * 16-bit signed linear PCM at 8000 Hz, block by block, in the caller's thread.
 *
 * Every function returns a 32-bit signed result: 1, a count or an event code (0 and up) on
 * success, a small negative number on error; the three *_close functions return nothing.
 * On 32-bit Windows the functions use the standard-call convention and are exported by
 * undecorated name with fixed ordinals (sigvox.dll).
 *
 * Threads: family opens and closes and channel opens and closes may come from any thread.
 * The calls that name one channel (receive, get, set) must not overlap one another; calls for
 * different channels may run at the same time.
 */
#ifndef SIGVOX_H
#define SIGVOX_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define SIGVOX_CALL __stdcall
#else
#define SIGVOX_CALL
#endif

#if defined(_WIN32)
#define SIGVOX_API /* exported through the module definition file */
#elif defined(__GNUC__)
#define SIGVOX_API __attribute__((visibility("default")))
#else
#define SIGVOX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The application's device handle: stored by the family opens, never used. */
typedef void *sigvox_device;

/* First channel handle of each family; a channel's handle is base + slot (slot 0 to 31). */
#define SIGVOX_DTMF_BASE 2184     /* 0x888 */
#define SIGVOX_TONE_BASE 2457     /* 0x999 */
#define SIGVOX_CALLERID_BASE 1638 /* 0x666 */
#define SIGVOX_CHANNELS 32

/* ---- DTMF digits -------------------------------------------------------------------------
 * dtmf_open: always 1. Also takes the diagnostic-log switch (see below).
 * dtmf_channel_open: 1 and *handle_out = 2184 + slot; -1 family not open, -2 32 opens counted,
 *   -3 handle_out is null, -4 no memory, -5 no empty slot.
 * dtmf_rcv: feed 102 samples (the detector's block); returns the number of digits waiting
 *   (0 to 128); -1 handle out of range, -2 channel not open. Other counts are safe: a shorter
 *   block is completed with silence, samples after the first 102 only take part in the
 *   dial-tone check, and a count of 0 or less (or null samples) analyses nothing.
 * dtmf_get: copies up to length digits (oldest first) and a NUL into buffer, which must hold
 *   length + 1 characters; returns the count; -1 handle out of range, -2 channel not open,
 *   -3 null buffer or negative length.
 * dtmf_sensitive: type 0 (burst validation, strict), 1 (default), 2 and 3 (two-block
 *   validation, more sensitive); other values act as 1. Returns 1, -1 or -2.
 * dtmf_channel_close: 1, -1 handle out of range.
 */
SIGVOX_API int32_t SIGVOX_CALL dtmf_open(sigvox_device device);
SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_open(sigvox_device device, int32_t *handle_out);
SIGVOX_API int32_t SIGVOX_CALL dtmf_rcv(int32_t handle, const int16_t *samples, int32_t count);
SIGVOX_API int32_t SIGVOX_CALL dtmf_get(int32_t handle, char *buffer, int32_t length);
SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_close(int32_t handle);
SIGVOX_API void SIGVOX_CALL dtmf_close(sigvox_device device);
SIGVOX_API int32_t SIGVOX_CALL dtmf_sensitive(int32_t handle, int32_t type);

/* ---- Call-progress tones -----------------------------------------------------------------
 * Nine timing parameters in milliseconds, upper bound before lower bound in each pair; this is
 * also the 18-byte record that tone_info_set reads.
 */
typedef struct tone_params {
  uint16_t long_min;    /* result 1: least length of one uninterrupted tone (3000) */
  uint16_t cycle_max;   /* result 2: greatest mean burst and gap length (750) */
  uint16_t cycle_min;   /* result 2: least mean burst and gap length (220) */
  uint16_t cycle_count; /* result 2: latest bursts and gaps compared, 1 to 15 (2) */
  uint16_t burst_max;   /* result 4: greatest mean burst length (2500) */
  uint16_t burst_min;   /* result 4: least mean burst length (800) */
  uint16_t burst_count; /* result 4: latest bursts compared, 1 to 15 (2) */
  uint16_t single_max;  /* result 5: greatest length of the last burst (200) */
  uint16_t single_min;  /* result 5: least length of the last burst (75) */
} tone_params;

/* tone_open: always 1; every slot's parameters back to the defaults.
 * tone_channel_open: 1 and *handle_out = 2457 + slot; -1 family not open, -2 32 opens counted,
 *   -3 handle_out is null, -4 no memory, -5 no empty slot.
 * tone_info_set: 1; the slot keeps the values for later channels until the next tone_open.
 *   -1 handle out of range, -2 channel not open, -3 null record. Values are not checked: a
 *   count of 0 switches its test off, counts above 15 compare all 15 lengths.
 * tone_rcv: any number of samples (0 only runs the timing tests); 0 nothing, 1 long tone,
 *   2 on/off cycle, 4 regular bursts, 5 single burst; -1 handle out of range, -2 channel not
 *   open, -3 null samples or negative count.
 * tone_channel_close: 1, -1 handle out of range.
 */
SIGVOX_API int32_t SIGVOX_CALL tone_open(sigvox_device device);
SIGVOX_API int32_t SIGVOX_CALL tone_channel_open(sigvox_device device, int32_t *handle_out);
SIGVOX_API int32_t SIGVOX_CALL tone_rcv(int32_t handle, const int16_t *samples, int32_t count);
SIGVOX_API int32_t SIGVOX_CALL tone_channel_close(int32_t handle);
SIGVOX_API void SIGVOX_CALL tone_close(sigvox_device device);
SIGVOX_API int32_t SIGVOX_CALL tone_info_set(int32_t handle, const tone_params *params);

/* ---- Caller ID ---------------------------------------------------------------------------
 * callerid_open: always 1. Also takes the diagnostic-log switch.
 * callerid_channel_open lends the library a 256-byte message buffer until the channel or the
 *   family is closed: 1 and *handle_out = 1638 + slot; -1 family not open, -2 32 opens counted,
 *   -3 handle_out is null, -4 null buffer, -5 no empty slot.
 * callerid_rcv: whole 128-sample blocks (a shorter rest is dropped); 1 when a message stands in
 *   the buffer (type, length n, n body bytes, checksum; byte 255 counts the bytes stored since
 *   the open), 0 none; -1 handle out of range, -3 channel not open. The next call clears bytes
 *   0 to 254, so read the message first.
 * callerid_channel_close: 1, -1 handle out of range.
 * callerid_close: also closes the diagnostic log file.
 */
SIGVOX_API int32_t SIGVOX_CALL callerid_open(sigvox_device device);
SIGVOX_API int32_t SIGVOX_CALL callerid_channel_open(sigvox_device device, int32_t reserved, uint8_t *buffer,
                                                     int32_t *handle_out);
SIGVOX_API int32_t SIGVOX_CALL callerid_rcv(int32_t handle, const int16_t *samples, int32_t count);
SIGVOX_API int32_t SIGVOX_CALL callerid_channel_close(int32_t handle);
SIGVOX_API void SIGVOX_CALL callerid_close(sigvox_device device);

/* Diagnostic log: dtmf_open and callerid_open switch it on when a file "signal_dbg.txt" exists
 * in the current directory, off otherwise. Lines go to <root>/signal_dbg/YYYYMMDD/HH.txt, one
 * file per hour. The root is c:\bug on Windows; elsewhere the directory named by the
 * environment variable SIGVOX_LOG_ROOT, else $XDG_STATE_HOME/sigvox, else
 * $HOME/.local/state/sigvox. */

#ifdef __cplusplus
}
#endif

#endif /* SIGVOX_H */
