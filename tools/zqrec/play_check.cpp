#include "play_check.h"

#include <cstdio>

#include "audio_file.h"
#include "box/wire.h"

bool played_as_written(const std::vector<uint8_t> &played, const std::vector<uint8_t> &data, bool cut, size_t *lead,
                       size_t *carried, std::string *why) {
  size_t silence = 0;
  while (silence < played.size() && played[silence] == box::kAlawSilence) ++silence;
  size_t data_silence = 0;
  while (data_silence < data.size() && data[data_silence] == box::kAlawSilence) ++data_silence;
  if (data_silence == data.size()) {
    *why = "the file is all silence";
    return false;
  }
  if (silence < data_silence && cut && silence == played.size()) {
    *lead = 0;
    *carried = 0;  // the run ended within the file's own leading silence
    return true;
  }
  if (silence < data_silence) {
    *why = "the line's first sound came too early";
    return false;
  }
  *lead = silence - data_silence;
  *carried = played.size() - *lead < data.size() ? played.size() - *lead : data.size();
  if (!cut && *carried < data.size()) {
    *why = "the box received " + std::to_string(*carried) + " of " + std::to_string(data.size()) + " samples";
    return false;
  }
  for (size_t i = 0; i < *carried; ++i) {
    if (played[*lead + i] != data[i]) {
      *why = "sample " + std::to_string(i) + " differs";
      return false;
    }
  }
  for (size_t i = *lead + *carried; i < played.size(); ++i) {
    if (played[i] != box::kAlawSilence) {
      *why = "the line carried more than the file after its end";
      return false;
    }
  }
  return true;
}

bool report_play(const std::vector<uint8_t> &got, const std::vector<uint8_t> &other, const std::vector<uint8_t> &play,
                 int play_line, bool cut) {
  size_t lead = 0;
  size_t carried = 0;
  std::string why;
  bool other_quiet = true;
  for (uint8_t b : other) other_quiet = other_quiet && b == box::kAlawSilence;
  if (played_as_written(got, play, cut, &lead, &carried, &why) && other_quiet) {
    if (cut) {
      std::printf(
          "play: the box received the first %zu of the %zu samples on line %d exactly (the run ended first), "
          "after %.3f s of silence; line %d stayed silent\n",
          carried, play.size(), play_line, line_seconds(lead), 1 - play_line);
    } else {
      std::printf(
          "play: the box received the %zu samples on line %d exactly, after %.3f s of silence; line %d stayed silent\n",
          play.size(), play_line, line_seconds(lead), 1 - play_line);
    }
    return true;
  }
  std::printf("play: FAILED: %s\n", other_quiet ? why.c_str() : "the other line carried sound");
  return false;
}
