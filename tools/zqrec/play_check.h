// The play check: what the box's sink of the play line received against the file written to it.
#ifndef ZQREC_PLAY_CHECK_H
#define ZQREC_PLAY_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes that reached a play sink must be: silence while the FIFO was still empty, the
// played samples exactly, then silence again.
// With `cut`, the run ended early: the line must have carried a leading part of the samples.
bool played_as_written(const std::vector<uint8_t> &played, const std::vector<uint8_t> &data, bool cut, size_t *lead,
                       size_t *carried, std::string *why);

// Prints the play line's verdict; false when the line did not carry the file as written or the
// other line was not silent throughout. `cut`: the run ended before the play did.
bool report_play(const std::vector<uint8_t> &got, const std::vector<uint8_t> &other, const std::vector<uint8_t> &play,
                 int play_line, bool cut);

#endif
